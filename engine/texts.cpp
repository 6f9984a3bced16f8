// The words of every text, in both languages, in the order of Text.
#include "engine/texts.h"

namespace {

// One text's entry: its Text value, that value's spelling, and the two language forms. TEXTS holds
// exactly one per Text, at index name.
struct Forms {
  // Must equal the entry's index in TEXTS; ordered() checks this while compiling.
  Text name;
  // The enumerator's spelling, filled in by T; textname returns it.
  const char* id;
  // Several Hebrew forms lack the "{}" marker that their English forms carry, so the two languages
  // need not hold the same markers.
  const char16_t* hebrew;
  // Returned by form for every Lang value other than hebrew.
  const char16_t* english;
};

// Fills the first two fields from one token, so an id can never differ from its name's spelling:
// T(TX_OPENING) gives TX_OPENING, "TX_OPENING".
#define T(name) name, #name
// constexpr so that ordered() and the static_asserts below can read it while compiling. form and
// textname index it directly by Text value, which is sound only because of those checks.
constexpr Forms TEXTS[] = {
    {T(TX_OPENING), u"פותח את המקור לקריאה בלבד...", u"Opening the source read-only..."},
    {T(TX_BADPATH), u"נתיב קובץ הדיסק אינו תקין.", u"The disk image path is not valid."},
    {T(TX_NOTREGULAR), u"בחר קובץ תמונת דיסק רגיל או אות כונן ישירה.",
     u"Cannot use the source{}. Choose a regular disk image file or a drive."},
    {T(TX_IMAGEUNREADABLE), u"לא ניתן לקרוא את קובץ הדיסק", u"Cannot read the disk image file{}"},
    {T(TX_NOIDENTITY), u"לא נמצא מזהה לכונן המקור", u"No identifier was found for the source drive{}"},
    {T(TX_DRIVEDENIED), u"לא ניתן לפתוח את הכונן. נסה לפתוח את התוכנה כמנהל",
     u"Cannot open the drive{}. Try running the program as an administrator"},
    {T(TX_NODRIVESIZE), u"לא ניתן לקבוע את גודל הכונן", u"Cannot determine the size of the drive{}"},
    {T(TX_SYSTEMDRIVE), u"כונן המערכת הפעיל דורש אישור מיוחד; עדיף לחבר אותו למחשב אחר.",
     u"The running system's drive needs special consent; better connect it to another computer."},

    {T(TX_SCANNING), u"סורק ומזהה קבצים; רק אינדקס התוצאות נשמר בשלב זה...",
     u"Scanning and identifying files; only the result index is saved at this stage..."},
    {T(TX_RESUMING), u"ממשיך סריקה מנקודת השמירה...", u"Resuming the scan from the checkpoint..."},
    {T(TX_READFAILED), u"שגיאת קריאה בכונן. ההתקדמות נשמרה; אפשר לנסות שוב.",
     u"Read error on the drive{}. Progress was saved; you may try again."},
    {T(TX_SKIPCHECKPOINT), u"שמירת התקדמות נכשלה", u"Saving progress failed{}"},
    {T(TX_LOOKAHEADFAILED), u"שגיאת קריאה בסוף מקטע. ניתן להמשיך מהשמירה.",
     u"Read error at the end of a chunk{}. The scan can go on from the checkpoint."},
    {T(TX_VERIFYFAILED), u"שגיאת קריאה בזמן אימות קובץ. התקדמות נשמרה.",
     u"Read error while verifying a file{}. Progress was saved."},
    {T(TX_RECORDFAILED), u"לא ניתן לשמור תוצאות סריקה", u"Cannot save the scan's results{}"},
    {T(TX_CHECKPOINTFAILED), u"שמירת התקדמות נכשלה. בדוק את כונן היעד.",
     u"Saving progress failed{}. Check the destination drive."},
    {T(TX_LOOPSTOPPED), u"הסריקה נעצרה. בחר שוב את אותם הגדרות ויעד כדי להמשיך.",
     u"The scan stopped. Choose the same settings and destination again to continue."},
    {T(TX_FINISHED), u"הסריקה הסתיימה. בחר קבצים לתצוגה מקדימה או לשחזור.",
     u"The scan finished. Choose files to preview or to restore."},
    {T(TX_FINISHEDERRORS), u"הסריקה הסתיימה עם מקטעים שלא נקראו. בחר קבצים מהרשימה לשחזור.",
     u"The scan finished with stretches that could not be read. Choose files from the list to restore."},

    {T(TX_UNSAFEINDEX), u"קובץ אינדקס לא בטוח.", u"The index file is not safe."},
    {T(TX_OPENINDEX), u"לא ניתן לפתוח את אינדקס התוצאות", u"Cannot open the results index{}"},
    {T(TX_MISSINGINDEX), u"אינדקס התוצאות חסר. בחר יעד חדש וסרוק שוב.",
     u"The results index is missing. Choose a new destination and scan again."},
    {T(TX_DAMAGEDINDEX), u"אינדקס התוצאות נפגם. בחר יעד חדש.",
     u"The results index is damaged. Choose a new destination."},
    {T(TX_INDEXTAIL), u"לא ניתן לתקן את זנב האינדקס", u"Cannot repair the end of the results index{}"},
    {T(TX_CHANGEDINDEX), u"אינדקס התוצאות השתנה. בצע סריקה מחדש.", u"The results index has changed. Scan again."},

    {T(TX_BUSYINDEX), u"סריקה אחרת משתמשת כעת בתיקיית התוצאות הזו. המתן לסיומה או בחר יעד אחר.",
     u"Another scan is using this results folder now. Wait for it to end or choose another destination."},
    {T(TX_LONGDEST), u"נתיב היעד ארוך מדי.", u"The destination path is too long."},
    {T(TX_SAFEFOLDER), u"לא ניתן ליצור תיקיית שחזור בטוחה", u"Cannot create a safe recovery folder{}"},
    {T(TX_BADCHECKPOINT), u"קובץ ההתקדמות פגום או אינו מתאים למקור. בחר תיקיית יעד חדשה.",
     u"The progress file is damaged or does not match the source. Choose a new destination folder."},

    {T(TX_NORESULTS), u"אין ביעד תוצאות סריקה של מקור זה בהגדרות אלה.",
     u"The destination holds no scan results of this source with these settings."},
    {T(TX_NOACCESS), u"תיקיית היעד אינה נגישה", u"The destination folder cannot be reached{}"},
    {T(TX_DESTUNKNOWN), u"לא ניתן לוודא את הכונן הפיזי של היעד", u"Cannot find the destination's physical drive{}"},
    {T(TX_NOTLOCAL), u"יש לבחור תיקייה בכונן מקומי נפרד.", u"Choose a folder on a separate local drive."},
    {T(TX_DESTVOLUME), u"לא ניתן לפתוח את כונן היעד לבדיקה", u"Cannot open the destination drive to check it{}"},
    {T(TX_UNVERIFIED), u"לא ניתן לאמת שהיעד נמצא בדיסק פיזי אחר. בחר כונן חיצוני אחר.",
     u"Cannot verify that the destination is on another physical disk. Choose another external drive."},
    {T(TX_SAMEDISK), u"יעד לא בטוח: המקור והיעד נמצאים באותו דיסק פיזי. בחר דיסק אחר.",
     u"Unsafe destination: the source and the destination are on the same physical disk. Choose another disk."},

    {T(TX_NOMEMORY), u"אין מספיק זיכרון לסריקה.", u"Not enough memory for the scan."},
    {T(TX_SOURCECHANGED), u"מקור השחזור השתנה מאז הסריקה. בצע סריקה חדשה.",
     u"The source has changed since the scan. Run a new scan."},
    {T(TX_FIRSTCHECKPOINT), u"לא ניתן לשמור התקדמות ביעד", u"Cannot save progress on the destination{}"},
    {T(TX_SCANSTOPPED), u"הסריקה נעצרה; ההתקדמות האחרונה נשמרה בכונן היעד.",
     u"The scan stopped; the last progress is saved on the destination drive."},
    {T(TX_JOBSTOPPED), u"הפעולה נעצרה; קבצים ששוחזרו בהצלחה נשמרו.",
     u"The operation stopped; the files restored so far are kept."},

    {T(TX_PREPARING), u"מכין עותק תצוגה מקדימה בכונן היעד...", u"Preparing a preview copy on the destination drive..."},
    {T(TX_RESTORING), u"משחזר את הקבצים שבחרת לכונן היעד...",
     u"Restoring the files you chose to the destination drive..."},
    {T(TX_UNREADABLE), u"לא ניתן לקרוא את הקובץ שנבחר", u"Cannot read the chosen file{}"},
    {T(TX_FILECHANGED), u"קובץ השתנה מאז הסריקה או אינו ניתן לקריאה. עצרתי בלי לדרוס קבצים.",
     u"A file has changed since the scan or cannot be read. Stopped without overwriting any file."},
    {T(TX_UNSAFEFILE), u"קובץ קיים אינו בטוח. בחר יעד חדש.",
     u"An existing file is not safe. Choose a new destination."},
    {T(TX_OTHERSIZE), u"קיים קובץ ביעד בגודל שונה. לא נדרס דבר.",
     u"A file of another size exists at the destination. Nothing was overwritten."},
    {T(TX_NOCREATE), u"לא ניתן ליצור קובץ ביעד", u"Cannot create a file at the destination{}"},
    {T(TX_COPYFAILED), u"שחזור קובץ נכשל; בדוק מקום פנוי או שגיאות קריאה",
     u"Restoring a file failed{}; check the free space or for read errors"},
    {T(TX_PREVIEWED), u"התצוגה המקדימה נפתחה במציג הקבצים. השחזור הסופי עדיין לבחירתך.",
     u"The preview opened in the file viewer. The final restore is still your choice."},
    {T(TX_RESTORED), u"שחזור הקבצים שנבחרו הסתיים.", u"Restoring the chosen files finished."},
    {T(TX_FINDUNREADABLE), u"לא ניתן לקרוא את הקובץ מהמקור", u"it cannot be read from the source"},
    {T(TX_FINDCHANGED), u"הקובץ השתנה מאז הסריקה", u"it has changed since the scan"},
    {T(TX_RESTOREDSOME), u"השחזור הסתיים; חלק מהקבצים לא שוחזרו.",
     u"Restoring finished; some of the files were not restored."},

    {T(TX_WINDOWTITLE), u"Quillmarsh 2.0 — אפליקציית שחזור קבצים", u"Quillmarsh 2.0 — file recovery application"},
    {T(TX_HEADLINE), u"Quillmarsh  |  שחזור מוזיקה וקבצים", u"Quillmarsh  |  music and file recovery"},
    {T(TX_TAGLINE), u"חינם • ללא הגבלת נפח • ללא אינטרנט • סריקה לקריאה בלבד",
     u"Free • no size limit • no internet • read-only scan"},
    {T(TX_SOURCELABEL), u"1. כונן מקור או תמונת דיסק", u"1. Source drive or disk image"},
    {T(TX_IMAGEBUTTON), u"בחר תמונת דיסק", u"Choose a disk image"},
    {T(TX_DESTLABEL), u"2. תיקיית יעד בדיסק פיזי אחר", u"2. Destination folder on another physical disk"},
    {T(TX_DESTBUTTON), u"בחר תיקייה", u"Choose a folder"},
    {T(TX_TYPESLABEL), u"3. סוגי קבצים לחיפוש", u"3. File types to look for"},
    {T(TX_MUSIC), u"מוזיקה", u"Music"},
    {T(TX_PICTURES), u"תמונות", u"Pictures"},
    {T(TX_VIDEOS), u"סרטונים", u"Videos"},
    {T(TX_DOCUMENTS), u"מסמכים", u"Documents"},
    {T(TX_FASTBOX), u"סריקה מהירה (גבולות 512 בתים)", u"Fast scan (512-byte boundaries)"},
    {T(TX_SKIPBOX), u"דלג על מקטעים שלא ניתן לקרוא (עלול להחמיץ קבצים)",
     u"Skip stretches that cannot be read (may miss files)"},
    {T(TX_DEFAULTNOTE), u"ברירת מחדל: סריקה עמוקה, עצירה במקרה של שגיאה", u"Default: deep scan, stop on an error"},
    {T(TX_STARTBUTTON), u"התחל סריקה / המשך", u"Start scan / continue"},
    {T(TX_STOPBUTTON), u"עצור ושמור", u"Stop and save"},
    {T(TX_ADMINBUTTON), u"הפעל כמנהל", u"Run as administrator"},
    {T(TX_WELCOME), u"בחר מקור ויעד. אין להתקין או לשמור דבר בכונן המקורי.",
     u"Choose a source and a destination. Install or save nothing on the original drive."},
    {T(TX_NOTHINGFOUND), u"0 קבצים נמצאו", u"0 files found"},
    {T(TX_OPENBUTTON), u"פתח תיקייה", u"Open folder"},
    {T(TX_SELECTBUTTON), u"בחר הכל", u"Select all"},
    {T(TX_PREVIEWBUTTON), u"תצוגה מקדימה", u"Preview"},
    {T(TX_RESTOREBUTTON), u"שחזר מסומנים", u"Restore marked"},
    {T(TX_ALLBUTTON), u"שחזר הכל", u"Restore all"},

    {T(TX_SUMFOUND), u" נמצאו  |  ", u" found  |  "},
    {T(TX_SUMRECOVERED), u" שוחזרו בפעולה  |  ", u" restored by this job  |  "},
    {T(TX_SUMERRORS), u" MB  |  שגיאות: ", u" MB  |  errors: "},

    {T(TX_CANNOTSTART), u"לא ניתן להתחיל פעולה.", u"The operation cannot be started."},
    {T(TX_NOVIEWER), u"לא נמצא מציג מתאים. העותק לתצוגה נמצא בתיקיית היעד.",
     u"No suitable viewer was found. The preview copy is in the destination folder."},
    {T(TX_NEEDFIELDS), u"בחר מקור, תיקיית יעד ולפחות סוג קבצים אחד.",
     u"Choose a source, a destination folder and at least one file type."},
    {T(TX_NEEDFOLDER), u"יש לבחור תיקיית יעד קיימת.", u"An existing destination folder must be chosen."},
    {T(TX_LIVEDRIVE),
     u"זהו כונן Windows הפעיל. מערכת ההפעלה עלולה לדרוס קבצים שנמחקו גם בלי פעולה שלך. עדיף לסרוק ממחשב אחר. יש "
     u"להפעיל את התוכנה ולשמור את התוצאות בדיסק פיזי אחר. להמשיך בכל זאת?",
     u"This is the running Windows drive. The system may overwrite deleted files even without any action of yours. "
     u"Better scan from another computer. Run the program and save the results on another physical disk. Go on "
     u"anyway?"},
    {T(TX_LIVECAPTION), u"אזהרת שחזור חשובה", u"Important recovery warning"},
    {T(TX_STARTQUESTION),
     u"התוכנה תקרא מהמקור ותכתוב אינדקס התוצאות ליעד בלבד. ודא שהיעד בדיסק אחר. הסריקה עשויה למצוא גם קבצים "
     u"קיימים. להתחיל?",
     u"The program reads from the source and writes the result index to the destination only. Make sure the "
     u"destination is on another disk. The scan may find existing files too. Start?"},
    {T(TX_CLOSEQUESTION), u"הסריקה פעילה. לעצור ולשמור התקדמות? חלון זה יישאר פתוח עד לסיום הקריאה.",
     u"A scan is running. Stop and save progress? This window stays open until the read ends."},
    {T(TX_CHOOSEFIRST), u"בחר קובץ מהרשימה תחילה.", u"Choose a file from the list first."},
    {T(TX_PREVIEWQUESTION),
     u"התצוגה המקדימה תעתיק קובץ אחד לכונן היעד ותפתח אותו במציג המתאים. פתח רק קבצים שאתה סומך עליהם. "
     u"להמשיך?",
     u"The preview copies one file to the destination drive and opens it in the matching viewer. Open only files "
     u"you trust. Go on?"},
    {T(TX_RESTOREQUESTION), u"הקבצים יועתקו לתיקיית היעד של הסריקה האחרונה. להתחיל שחזור?",
     u"The files will be copied into the destination folder of the last scan. Start restoring?"},
    {T(TX_MARKFILES), u"סמן קבצים לשחזור.", u"Mark files to restore."},
    {T(TX_CHOOSEIMAGE), u"בחר קובץ תמונת דיסק", u"Choose a disk image file"},
    {T(TX_CHOOSEFOLDER), u"בחר תיקייה בכונן פיזי אחר", u"Choose a folder on another physical drive"},
    {T(TX_STOPPING), u"מבקש לעצור. אם הכונן לא מגיב, יש להמתין לסיום פעולת הקריאה.",
     u"Stop requested. If the drive does not respond, wait for the read to finish."},

    {T(TX_STRIPUNREADABLE), u"לא קריא", u"Unreadable"},
    {T(TX_STRIPNOPLACES), u"מקומות המקטעים שלא נקראו לא נשמרו (הקובץ unreadable.dat חסר), ולכן הפס אינו מציג אותם.",
     u"Where the unreadable stretches lie was not kept (unreadable.dat is missing), so the strip does not show them."},
    {T(TX_STRIPDAMAGED),
     u"רשומת המקטעים שלא נקראו (unreadable.dat) פגומה או אינה תואמת את נקודת השמירה, ולכן הפס אינו מציג אותם.",
     u"The record of the unreadable stretches (unreadable.dat) is damaged or does not match the checkpoint, so the "
     u"strip does not show them."},
};
#undef T

// Each entry sits at its own name's place, and every name has one.
constexpr bool ordered() {
  // Runs in constant evaluation. Should the array hold fewer than TEXT_COUNT entries, TEXTS[i]
  // would read out of bounds, and the build would stop rather than the check passing.
  for (int i = 0; i < TEXT_COUNT; i++)
    if (TEXTS[i].name != i) return false;
  // Reached only when every index from 0 to TEXT_COUNT - 1 holds its own name.
  return true;
}
// Adding a Text without an entry, or an entry without a Text, stops the build here.
static_assert(sizeof TEXTS / sizeof TEXTS[0] == TEXT_COUNT, "one entry per text");
// Together with the count check, this makes TEXTS[t] the entry for t for every t in [0,
// TEXT_COUNT). An entry moved out of place, or a Text reordered, fails here.
static_assert(ordered(), "the entries follow the order of Text");

}  // namespace

// The words of t in lang, from the table.
const char16_t* form(Text t, Lang lang) {
  // A value outside the range, such as a negative or too large integer cast to Text, gets an empty
  // string instead of a read outside TEXTS.
  if (t < 0 || t >= TEXT_COUNT) return u"";
  // Only Lang::hebrew selects the Hebrew column; every other value gets English.
  return lang == Lang::hebrew ? TEXTS[t].hebrew : TEXTS[t].english;
}

// The same range guard as form. For example, TX_FINISHED gives "TX_FINISHED", and an out-of-range
// value gives "".
const char* textname(Text t) { return t < 0 || t >= TEXT_COUNT ? "" : TEXTS[t].id; }
