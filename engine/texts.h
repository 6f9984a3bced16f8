#pragma once
// Every text the system shows, by name. Each has a Hebrew form, the one the
// Windows program shows, and an English form with the same meaning, which
// the command line shows outside a Hebrew locale. Code names the text; the
// words live only in texts.cpp.
#include <cstdint>

// The language a front end speaks.
enum class Lang { english, hebrew };

enum Text : int32_t {
  // The job's reports: source access.
  TX_OPENING,
  TX_BADPATH,
  TX_NOTREGULAR,
  TX_IMAGEUNREADABLE,
  TX_NOIDENTITY,
  TX_DRIVEDENIED,
  TX_NODRIVESIZE,
  TX_SYSTEMDRIVE,
  // The scan loop.
  TX_SCANNING,
  TX_RESUMING,
  TX_READFAILED,
  TX_SKIPCHECKPOINT,
  TX_LOOKAHEADFAILED,
  TX_VERIFYFAILED,
  TX_RECORDFAILED,
  TX_CHECKPOINTFAILED,
  TX_LOOPSTOPPED,
  TX_FINISHED,
  TX_FINISHEDERRORS,
  // The result index.
  TX_UNSAFEINDEX,
  TX_OPENINDEX,
  TX_MISSINGINDEX,
  TX_DAMAGEDINDEX,
  TX_INDEXTAIL,
  TX_CHANGEDINDEX,
  TX_BUSYINDEX,
  // The per-source folder and its checkpoint.
  TX_LONGDEST,
  TX_SAFEFOLDER,
  TX_BADCHECKPOINT,
  TX_NORESULTS,
  // Destination safety.
  TX_NOACCESS,
  TX_DESTUNKNOWN,
  TX_NOTLOCAL,
  TX_DESTVOLUME,
  TX_UNVERIFIED,
  TX_SAMEDISK,
  // The job's frame.
  TX_NOMEMORY,
  TX_SOURCECHANGED,
  TX_FIRSTCHECKPOINT,
  TX_SCANSTOPPED,
  TX_JOBSTOPPED,
  // Restore and preview.
  TX_PREPARING,
  TX_RESTORING,
  TX_UNREADABLE,
  TX_FILECHANGED,
  TX_UNSAFEFILE,
  TX_OTHERSIZE,
  TX_NOCREATE,
  TX_COPYFAILED,
  TX_PREVIEWED,
  TX_RESTORED,
  TX_FINDUNREADABLE,
  TX_FINDCHANGED,
  TX_RESTOREDSOME,
  // The window: its title and controls.
  TX_WINDOWTITLE,
  TX_HEADLINE,
  TX_TAGLINE,
  TX_SOURCELABEL,
  TX_IMAGEBUTTON,
  TX_DESTLABEL,
  TX_DESTBUTTON,
  TX_TYPESLABEL,
  TX_MUSIC,
  TX_PICTURES,
  TX_VIDEOS,
  TX_DOCUMENTS,
  TX_FASTBOX,
  TX_SKIPBOX,
  TX_DEFAULTNOTE,
  TX_STARTBUTTON,
  TX_STOPBUTTON,
  TX_ADMINBUTTON,
  TX_WELCOME,
  TX_NOTHINGFOUND,
  TX_OPENBUTTON,
  TX_SELECTBUTTON,
  TX_PREVIEWBUTTON,
  TX_RESTOREBUTTON,
  TX_ALLBUTTON,
  // The window's summary line, between its numbers.
  TX_SUMFOUND,
  TX_SUMRECOVERED,
  TX_SUMERRORS,
  // The window's own messages, questions and dialog titles.
  TX_CANNOTSTART,
  TX_NOVIEWER,
  TX_NEEDFIELDS,
  TX_NEEDFOLDER,
  TX_LIVEDRIVE,
  TX_LIVECAPTION,
  TX_STARTQUESTION,
  TX_CLOSEQUESTION,
  TX_CHOOSEFIRST,
  TX_PREVIEWQUESTION,
  TX_RESTOREQUESTION,
  TX_MARKFILES,
  TX_CHOOSEIMAGE,
  TX_CHOOSEFOLDER,
  TX_STOPPING,
  // The command line's gallery page: its strip of the source.
  TX_STRIPUNREADABLE,
  TX_STRIPNOPLACES,
  TX_STRIPDAMAGED,
  TEXT_COUNT
};

// The form of t in lang. In an English form, "{}" marks where a line that
// follows a failed system call names the system's message for it.
const char16_t* form(Text t, Lang lang = Lang::hebrew);
// The text's name in code ("TX_OPENING"), for tests and diagnostics.
const char* textname(Text t);
