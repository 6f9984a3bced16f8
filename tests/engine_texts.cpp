// The text table: every text has both forms, and the Hebrew ones are
// exactly the words the program has always shown (spelled out here on
// purpose, the one place besides the table itself).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/texts.h"

namespace {

// Returns true as soon as one UTF-16 unit falls in 0x0590–0x05FF, the Hebrew block, and false for
// an empty string or one made only of other characters, such as Latin letters, digits or
// punctuation.
bool hashebrew(const std::u16string& s) {
  // Goes unit by unit rather than by code point, which is enough here: surrogate halves lie far
  // outside the Hebrew block, so they can never count as Hebrew.
  for (char16_t c : s)
    if (c >= 0x0590 && c <= 0x05FF) return true;
  return false;
}

// Works in two passes: first each listed text must show exactly its listed Hebrew, with no text
// listed twice and none left out; then every text in the enum is checked for its two forms, the
// "{}" slot and unique English.
TEST(Texts, EveryTextHasItsHebrewWordsAndAnEnglishForm) {
  // One row of the table: a text and the exact Hebrew it must show, kept as a literal so that any
  // edit to the table's wording shows up as a failure here.
  struct Expected {
    Text name;
    const char16_t* hebrew;
  } const expected[] = {
      {TX_OPENING, u"פותח את המקור לקריאה בלבד..."},
      {TX_BADPATH, u"נתיב קובץ הדיסק אינו תקין."},
      {TX_NOTREGULAR, u"בחר קובץ תמונת דיסק רגיל או אות כונן ישירה."},
      {TX_IMAGEUNREADABLE, u"לא ניתן לקרוא את קובץ הדיסק"},
      {TX_NOIDENTITY, u"לא נמצא מזהה לכונן המקור"},
      {TX_DRIVEDENIED, u"לא ניתן לפתוח את הכונן. נסה לפתוח את התוכנה כמנהל"},
      {TX_NODRIVESIZE, u"לא ניתן לקבוע את גודל הכונן"},
      {TX_SYSTEMDRIVE,
       u"כונן המערכת הפעיל דורש אישור מיוחד; עדיף לחבר אותו למחשב "
       u"אחר."},
      {TX_SCANNING, u"סורק ומזהה קבצים; רק אינדקס התוצאות נשמר בשלב זה..."},
      {TX_RESUMING, u"ממשיך סריקה מנקודת השמירה..."},
      {TX_READFAILED, u"שגיאת קריאה בכונן. ההתקדמות נשמרה; אפשר לנסות שוב."},
      {TX_SKIPCHECKPOINT, u"שמירת התקדמות נכשלה"},
      {TX_LOOKAHEADFAILED, u"שגיאת קריאה בסוף מקטע. ניתן להמשיך מהשמירה."},
      {TX_VERIFYFAILED, u"שגיאת קריאה בזמן אימות קובץ. התקדמות נשמרה."},
      {TX_RECORDFAILED, u"לא ניתן לשמור תוצאות סריקה"},
      {TX_CHECKPOINTFAILED, u"שמירת התקדמות נכשלה. בדוק את כונן היעד."},
      {TX_LOOPSTOPPED, u"הסריקה נעצרה. בחר שוב את אותם הגדרות ויעד כדי להמשיך."},
      {TX_FINISHED, u"הסריקה הסתיימה. בחר קבצים לתצוגה מקדימה או לשחזור."},
      {TX_FINISHEDERRORS,
       u"הסריקה הסתיימה עם מקטעים שלא נקראו. בחר קבצים מהרשימה "
       u"לשחזור."},
      {TX_UNSAFEINDEX, u"קובץ אינדקס לא בטוח."},
      {TX_OPENINDEX, u"לא ניתן לפתוח את אינדקס התוצאות"},
      {TX_MISSINGINDEX, u"אינדקס התוצאות חסר. בחר יעד חדש וסרוק שוב."},
      {TX_DAMAGEDINDEX, u"אינדקס התוצאות נפגם. בחר יעד חדש."},
      {TX_INDEXTAIL, u"לא ניתן לתקן את זנב האינדקס"},
      {TX_CHANGEDINDEX, u"אינדקס התוצאות השתנה. בצע סריקה מחדש."},
      {TX_LONGDEST, u"נתיב היעד ארוך מדי."},
      {TX_SAFEFOLDER, u"לא ניתן ליצור תיקיית שחזור בטוחה"},
      {TX_BADCHECKPOINT, u"קובץ ההתקדמות פגום או אינו מתאים למקור. בחר תיקיית יעד חדשה."},
      {TX_NOACCESS, u"תיקיית היעד אינה נגישה"},
      {TX_DESTUNKNOWN, u"לא ניתן לוודא את הכונן הפיזי של היעד"},
      {TX_NOTLOCAL, u"יש לבחור תיקייה בכונן מקומי נפרד."},
      {TX_DESTVOLUME, u"לא ניתן לפתוח את כונן היעד לבדיקה"},
      {TX_UNVERIFIED, u"לא ניתן לאמת שהיעד נמצא בדיסק פיזי אחר. בחר כונן חיצוני אחר."},
      {TX_SAMEDISK,
       u"יעד לא בטוח: המקור והיעד נמצאים באותו דיסק פיזי. בחר דיסק "
       u"אחר."},
      {TX_NOMEMORY, u"אין מספיק זיכרון לסריקה."},
      {TX_SOURCECHANGED, u"מקור השחזור השתנה מאז הסריקה. בצע סריקה חדשה."},
      {TX_FIRSTCHECKPOINT, u"לא ניתן לשמור התקדמות ביעד"},
      {TX_SCANSTOPPED, u"הסריקה נעצרה; ההתקדמות האחרונה נשמרה בכונן היעד."},
      {TX_JOBSTOPPED, u"הפעולה נעצרה; קבצים ששוחזרו בהצלחה נשמרו."},
      {TX_PREPARING, u"מכין עותק תצוגה מקדימה בכונן היעד..."},
      {TX_RESTORING, u"משחזר את הקבצים שבחרת לכונן היעד..."},
      {TX_UNREADABLE, u"לא ניתן לקרוא את הקובץ שנבחר"},
      {TX_FILECHANGED,
       u"קובץ השתנה מאז הסריקה או אינו ניתן לקריאה. עצרתי בלי לדרוס "
       u"קבצים."},
      {TX_UNSAFEFILE, u"קובץ קיים אינו בטוח. בחר יעד חדש."},
      {TX_OTHERSIZE, u"קיים קובץ ביעד בגודל שונה. לא נדרס דבר."},
      {TX_NOCREATE, u"לא ניתן ליצור קובץ ביעד"},
      {TX_COPYFAILED, u"שחזור קובץ נכשל; בדוק מקום פנוי או שגיאות קריאה"},
      {TX_PREVIEWED,
       u"התצוגה המקדימה נפתחה במציג הקבצים. השחזור הסופי עדיין "
       u"לבחירתך."},
      {TX_RESTORED, u"שחזור הקבצים שנבחרו הסתיים."},
      // Texts of this system's own beyond those: a find passed over, a
      // busy folder, no results to look at.
      {TX_FINDUNREADABLE, u"לא ניתן לקרוא את הקובץ מהמקור"},
      {TX_FINDCHANGED, u"הקובץ השתנה מאז הסריקה"},
      {TX_RESTOREDSOME, u"השחזור הסתיים; חלק מהקבצים לא שוחזרו."},
      {TX_BUSYINDEX, u"סריקה אחרת משתמשת כעת בתיקיית התוצאות הזו. המתן לסיומה או בחר יעד אחר."},
      {TX_NORESULTS, u"אין ביעד תוצאות סריקה של מקור זה בהגדרות אלה."},
      {TX_WINDOWTITLE, u"Quillmarsh 2.0 — אפליקציית שחזור קבצים"},
      {TX_HEADLINE, u"Quillmarsh  |  שחזור מוזיקה וקבצים"},
      {TX_TAGLINE, u"חינם • ללא הגבלת נפח • ללא אינטרנט • סריקה לקריאה בלבד"},
      {TX_SOURCELABEL, u"1. כונן מקור או תמונת דיסק"},
      {TX_IMAGEBUTTON, u"בחר תמונת דיסק"},
      {TX_DESTLABEL, u"2. תיקיית יעד בדיסק פיזי אחר"},
      {TX_DESTBUTTON, u"בחר תיקייה"},
      {TX_TYPESLABEL, u"3. סוגי קבצים לחיפוש"},
      {TX_MUSIC, u"מוזיקה"},
      {TX_PICTURES, u"תמונות"},
      {TX_VIDEOS, u"סרטונים"},
      {TX_DOCUMENTS, u"מסמכים"},
      {TX_FASTBOX, u"סריקה מהירה (גבולות 512 בתים)"},
      {TX_SKIPBOX, u"דלג על מקטעים שלא ניתן לקרוא (עלול להחמיץ קבצים)"},
      {TX_DEFAULTNOTE, u"ברירת מחדל: סריקה עמוקה, עצירה במקרה של שגיאה"},
      {TX_STARTBUTTON, u"התחל סריקה / המשך"},
      {TX_STOPBUTTON, u"עצור ושמור"},
      {TX_ADMINBUTTON, u"הפעל כמנהל"},
      {TX_WELCOME, u"בחר מקור ויעד. אין להתקין או לשמור דבר בכונן המקורי."},
      {TX_NOTHINGFOUND, u"0 קבצים נמצאו"},
      {TX_OPENBUTTON, u"פתח תיקייה"},
      {TX_SELECTBUTTON, u"בחר הכל"},
      {TX_PREVIEWBUTTON, u"תצוגה מקדימה"},
      {TX_RESTOREBUTTON, u"שחזר מסומנים"},
      {TX_ALLBUTTON, u"שחזר הכל"},
      {TX_SUMFOUND, u" נמצאו  |  "},
      {TX_SUMRECOVERED, u" שוחזרו בפעולה  |  "},
      {TX_SUMERRORS, u" MB  |  שגיאות: "},
      {TX_CANNOTSTART, u"לא ניתן להתחיל פעולה."},
      {TX_NOVIEWER, u"לא נמצא מציג מתאים. העותק לתצוגה נמצא בתיקיית היעד."},
      {TX_NEEDFIELDS, u"בחר מקור, תיקיית יעד ולפחות סוג קבצים אחד."},
      {TX_NEEDFOLDER, u"יש לבחור תיקיית יעד קיימת."},
      {TX_LIVEDRIVE,
       u"זהו כונן Windows הפעיל. מערכת ההפעלה עלולה לדרוס קבצים "
       u"שנמחקו גם בלי פעולה שלך. עדיף לסרוק ממחשב אחר. יש להפעיל את "
       u"התוכנה ולשמור את התוצאות בדיסק פיזי אחר. להמשיך בכל זאת?"},
      {TX_LIVECAPTION, u"אזהרת שחזור חשובה"},
      {TX_STARTQUESTION,
       u"התוכנה תקרא מהמקור ותכתוב אינדקס התוצאות ליעד בלבד. ודא "
       u"שהיעד בדיסק אחר. הסריקה עשויה למצוא גם קבצים קיימים. להתחיל?"},
      {TX_CLOSEQUESTION,
       u"הסריקה פעילה. לעצור ולשמור התקדמות? חלון זה יישאר פתוח עד "
       u"לסיום הקריאה."},
      {TX_CHOOSEFIRST, u"בחר קובץ מהרשימה תחילה."},
      {TX_PREVIEWQUESTION,
       u"התצוגה המקדימה תעתיק קובץ אחד לכונן היעד ותפתח אותו במציג "
       u"המתאים. פתח רק קבצים שאתה סומך עליהם. להמשיך?"},
      {TX_RESTOREQUESTION, u"הקבצים יועתקו לתיקיית היעד של הסריקה האחרונה. להתחיל שחזור?"},
      {TX_MARKFILES, u"סמן קבצים לשחזור."},
      {TX_CHOOSEIMAGE, u"בחר קובץ תמונת דיסק"},
      {TX_CHOOSEFOLDER, u"בחר תיקייה בכונן פיזי אחר"},
      {TX_STOPPING, u"מבקש לעצור. אם הכונן לא מגיב, יש להמתין לסיום פעולת הקריאה."},
      {TX_STRIPUNREADABLE, u"לא קריא"},
      {TX_STRIPNOPLACES, u"מקומות המקטעים שלא נקראו לא נשמרו (הקובץ unreadable.dat חסר), ולכן הפס אינו מציג אותם."},
      {TX_STRIPDAMAGED,
       u"רשומת המקטעים שלא נקראו (unreadable.dat) פגומה או אינה תואמת את נקודת השמירה, ולכן הפס אינו מציג אותם."},
  };
  // Holds the names as plain ints; insert().second is false when a name was already seen, which is
  // how a duplicated row is caught.
  std::set<int> seen;
  for (const Expected& e : expected) {
    EXPECT_TRUE(seen.insert(e.name).second) << textname(e.name) << " twice";
    // Compares whole strings, so a changed space, punctuation mark or word order fails just as a
    // changed word does.
    EXPECT_EQ(std::u16string(form(e.name, Lang::hebrew)), std::u16string(e.hebrew)) << textname(e.name);
  }
  // Duplicates were already flagged above, so a count below TEXT_COUNT means some text has no row;
  // a new text must get its row here before this passes.
  EXPECT_EQ(seen.size(), static_cast<size_t>(TEXT_COUNT)) << "a text without its expected Hebrew words";

  // Every English form seen so far; a repeat makes insert() report false below.
  std::set<std::u16string> english;
  // Walks indexes 0 to TEXT_COUNT-1 and casts each to Text, which relies on the texts being
  // numbered from 0 without gaps.
  for (int i = 0; i < TEXT_COUNT; i++) {
    Text t = static_cast<Text>(i);
    // Both forms are copied into u16strings so that the find and empty checks below can run on
    // them.
    std::u16string he = form(t, Lang::hebrew), en = form(t, Lang::english);
    // rfind with a start position of 0 can only match at 0, so it returns 0 exactly when the name
    // begins with "TX_" and npos otherwise.
    EXPECT_EQ(std::string(textname(t)).rfind("TX_", 0), 0u) << i;
    // A Hebrew form may hold Latin text, as the window title does, but it needs at least one
    // Hebrew character.
    EXPECT_TRUE(hashebrew(he)) << textname(t);
    // An empty English form would leave the English interface showing nothing for this text, so it
    // is not allowed.
    EXPECT_FALSE(en.empty()) << textname(t);
    // The English form must hold no Hebrew at all, so a Hebrew word copied into the wrong column
    // fails here.
    EXPECT_FALSE(hashebrew(en)) << textname(t);
    // The system's message goes at one place at most, and only in English.
    EXPECT_EQ(he.find(u"{}"), std::u16string::npos) << textname(t);
    // Looks for the first "{}" slot, where the system's message goes; an English form may have no
    // slot at all.
    size_t mark = en.find(u"{}");
    if (mark != std::u16string::npos) {
      // Searching again from mark + 1 finds any second slot: for "a {} b {}" the first is at 2 and
      // the second at 7, so the check fails.
      EXPECT_EQ(en.find(u"{}", mark + 1), std::u16string::npos) << textname(t);
    }
    // Two texts that say the same in English would be one text.
    EXPECT_TRUE(english.insert(en).second) << textname(t);
  }
}

}  // namespace
