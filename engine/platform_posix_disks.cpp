#include "engine/engine.h"

// Until the physical disks behind a path can be listed on this system, no
// destination of a drive source can be proven safe, so none is accepted.
int destsafe() {
  setstatus(u"לא ניתן לאמת שהיעד נמצא בדיסק פיזי אחר. בחר כונן חיצוני אחר.");
  return 0;
}
