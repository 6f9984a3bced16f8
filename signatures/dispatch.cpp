// The closer look: the signature table walked in order.
#include "signatures/signatures.h"

CarveResult identify(const SourceView* view, int64_t offset, const uint8_t* head, uint32_t mask) {
  if (offset < 0) return CarveResult{0, 0};
  // A failed walk passes on to the table's last entry alone (the ADTS walk):
  // of all the signatures only "ftyp" leaves the first two bytes free, so in
  // practice this matters when an ISO walk fails on a head that also carries
  // an ADTS sync.
  const Signature& last = SIGNATURES[SIGNATURE_COUNT - 1];
  for (size_t i = 0; i < SIGNATURE_COUNT; i++) {
    const Signature& s = SIGNATURES[i];
    if ((mask & s.types) == 0 || !matches(s.bytes, head)) continue;
    CarveResult r = s.walk(view, offset, head);
    if (r.length > 0 || &s == &last) return r;
    break;
  }
  if ((mask & last.types) && matches(last.bytes, head)) return last.walk(view, offset, head);
  return CarveResult{0, 0};
}

CarveResult identifyother(const SourceView* view, int64_t offset, const uint8_t* head, uint32_t mask, uint32_t own) {
  if (offset < 0) return CarveResult{0, 0};
  const Signature& last = SIGNATURES[SIGNATURE_COUNT - 1];
  const bool fallback = (mask & last.types) && matches(last.bytes, head);
  for (size_t i = 0; i < SIGNATURE_COUNT; i++) {
    const Signature& s = SIGNATURES[i];
    if ((mask & s.types) == 0 || !matches(s.bytes, head)) continue;
    // This walk gives own or nothing, and so does what follows it when it
    // fails: no answer here can be of another type.
    if (s.types == own && (&s == &last || !fallback || last.types == own)) return CarveResult{0, 0};
    CarveResult r = s.walk(view, offset, head);
    if (r.length > 0 || &s == &last) return r;
    break;
  }
  if (fallback && last.types != own) return last.walk(view, offset, head);
  return CarveResult{0, 0};
}
