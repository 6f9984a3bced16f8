// The commands that need no job to finish: the start command's checks and
// questions, the two choosers, stop, open folder, select all, run as
// administrator, and the choice of the entry to preview.
#include "ui/tests/harness.h"

namespace {
// These are the exact flag sets the window passes with its message boxes, and each test compares a
// box's flags against one of them as a whole, so an added or dropped bit fails the test.
constexpr UINT WARNING = MB_OK | MB_ICONWARNING, INFORMATION = MB_OK | MB_ICONINFORMATION,
               QUESTION = MB_YESNO | MB_ICONQUESTION;

// Settings a start command left behind, to see that an abandoned one
// changed none of them.
void presetsettings() {
  // Each value differs from anything the cases below type into the fields, so a start command that
  // writes even one setting before giving up shows up in expectsettingsuntouched.
  wcscpy(wide(src), L"previous.img");
  wcscpy(wide(dst), L"C:\\previous");
  mask = TYPE_PNG;
  fast = 1;
  skip = 1;
  allowLive = 1;
}
// This checks exactly what presetsettings wrote, so it means something only after presetsettings
// ran in the same case.
void expectsettingsuntouched() {
  EXPECT_STREQ(wide(src), L"previous.img");
  EXPECT_STREQ(wide(dst), L"C:\\previous");
  EXPECT_EQ(mask, TYPE_PNG);
  EXPECT_EQ(fast, 1);
  EXPECT_EQ(skip, 1);
  EXPECT_EQ(allowLive, 1);
}

// Ten entries standing for the results of a finished scan.
void tenresults() {
  // Entries go through the window's own MSG_HIT handler, as a scan's would; SendMessageW returns
  // only after the handler ran, so pointing at the local h is enough, and the first fields run 0,
  // 4096, …, 36864.
  for (int64_t i = 0; i < 10; i++) {
    Hit h = {i * 4096, 100, TYPE_PNG, 0};
    SendMessageW(window, MSG_HIT, 0, reinterpret_cast<LPARAM>(&h));
  }
  // ready and found are what the result commands test before acting (see
  // ResultCommandsNeedALoadedResultSet), and session is the folder that ID_OPEN hands to the
  // shell.
  ready = 1;
  found = 10;
  wcscpy(wide(session), L"C:\\dest\\Quillmarsh_0123456789ABCDEF");
  enable(1);
}
// LB_SETSEL takes the on flag in wParam and the index in lParam, and it changes only that entry,
// so calls add up to a multiple selection.
void pick(int i, bool on = true) { SendMessageW(list, LB_SETSEL, on, i); }
}  // namespace

// Each case lacks exactly one of source, destination or a ticked type; every case must give one
// warning box and start nothing.
TEST_F(WindowTest, StartWithoutSourceDestinationOrTypeAsksForThem) {
  std::wstring dest = tempfolder();
  struct Case {
    std::wstring source, dest;
    bool untick;
  } cases[] = {{L"", dest, false}, {L"card.img", L"", false}, {L"card.img", dest, true}};
  for (const Case& c : cases) {
    // script.boxes collects boxes across clicks, so each case starts from an empty record and
    // counts only its own.
    script.boxes.clear();
    fill(c.source, c.dest);
    // All type boxes are set one way, so only the third case has none ticked.
    for (HWND box : types) SendMessageW(box, BM_SETCHECK, c.untick ? BST_UNCHECKED : BST_CHECKED, 0);
    presetsettings();
    click(ID_START);
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].text, said(TX_NEEDFIELDS));
    EXPECT_EQ(script.boxes[0].caption, L"Quillmarsh");
    EXPECT_EQ(script.boxes[0].flags, WARNING);
    EXPECT_EQ(running, 0);
    expectsettingsuntouched();
  }
}

// A path that does not exist and a path naming a file both get the same folder warning.
TEST_F(WindowTest, StartWithADestinationThatIsNoFolderIsRefused) {
  std::wstring folder = tempfolder();
  std::wstring file = folder + L"\\not-a-folder.txt";
  // CREATE_NEW fails if the file is already there, and the assertion then stops the test.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  for (const std::wstring& dest : {folder + L"\\missing", file}) {
    script.boxes.clear();
    fill(L"card.img", dest);
    click(ID_START);
    ASSERT_EQ(script.boxes.size(), 1u) << utf8(dest);
    EXPECT_EQ(script.boxes[0].text, said(TX_NEEDFOLDER));
    EXPECT_EQ(script.boxes[0].flags, WARNING);
    EXPECT_EQ(running, 0);
  }
}

// A destination text too long for the window's buffer would be cut to a
// shorter path that may name another folder; it is refused instead.
TEST_F(WindowTest, StartWithADestinationTooLongForItsBufferIsRefused) {
  std::wstring dest = tempfolder();
  // The result is 1101 characters: the folder, a backslash, and x's filling up to 1100 after it.
  std::wstring longdest = dest + L"\\" + std::wstring(1100 - dest.size(), L'x');
  fill(L"card.img", longdest);
  // The edit control must hold the whole text, so the refusal comes from the window's own buffer
  // and not from the control cutting it.
  ASSERT_EQ(text(destEdit), longdest);
  click(ID_START);
  ASSERT_EQ(script.boxes.size(), 1u);
  EXPECT_EQ(script.boxes[0].text, said(TX_NEEDFOLDER));
  EXPECT_EQ(running, 0);
}

// Only the system drive itself warns, with case ignored and a trailing backslash allowed; a file
// on that drive, another drive or a relative name gets the plain start question.
TEST_F(WindowTest, SystemDriveWarningComesOnlyForTheSystemDriveItself) {
  std::wstring dest = tempfolder();
  struct Case {
    const wchar_t* systemDrive;  // null: no such variable
    const wchar_t* source;
    bool warns;
  } cases[] = {
      {L"C:", L"c:", true},
      {L"C:", L"C:\\", true},
      {L"c:", L"C:", true},
      {L"C:", L"C:\\card.img", false},
      {L"C:", L"D:", false},
      {L"C:", L"card.img", false},
      {nullptr, L"C:", false},
      {L"C:\\Windows\\and-more-text", L"C:", false},  // 16 characters or more count as none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.source));
    // A null value removes the variable, which is the case with no system drive.
    SetEnvironmentVariableW(L"SystemDrive", c.systemDrive);
    script.boxes.clear();
    fill(c.source, dest);
    presetsettings();
    // The next assertion expects one box in every case, because the No answer ends the command at
    // its first question.
    click(ID_START);  // every question is answered No
    ASSERT_EQ(script.boxes.size(), 1u);
    if (c.warns) {
      EXPECT_EQ(script.boxes[0].text, said(TX_LIVEDRIVE));
      EXPECT_EQ(script.boxes[0].caption, said(TX_LIVECAPTION));
    } else {
      EXPECT_EQ(script.boxes[0].text, said(TX_STARTQUESTION));
      EXPECT_EQ(script.boxes[0].caption, L"Quillmarsh");
    }
    EXPECT_EQ(script.boxes[0].flags, QUESTION);
    EXPECT_EQ(running, 0);
    expectsettingsuntouched();
  }
}

// Yes to the drive warning leads to the start question, and No there still leaves every setting as
// it was.
TEST_F(WindowTest, AnsweringNoToTheStartQuestionAfterTheWarningStartsNothing) {
  SetEnvironmentVariableW(L"SystemDrive", L"C:");
  fill(L"C:", tempfolder());
  presetsettings();
  script.answers = {IDYES, IDNO};
  click(ID_START);
  ASSERT_EQ(script.boxes.size(), 2u);
  EXPECT_EQ(script.boxes[0].text, said(TX_LIVEDRIVE));
  EXPECT_EQ(script.boxes[1].text, said(TX_STARTQUESTION));
  EXPECT_EQ(running, 0);
  expectsettingsuntouched();
  // Any answer but Yes abandons, a closed box included.
  script.boxes.clear();
  script.answers = {IDCANCEL};
  click(ID_START);
  EXPECT_EQ(script.boxes.size(), 1u);
  EXPECT_EQ(running, 0);
}

// spawnFails makes the thread start fail; the status then reports it, and the buttons stay as they
// were before the click: start on, stop and preview off.
TEST_F(WindowTest, AThreadThatCannotStartLeavesTheControlsAsTheyWere) {
  fill(cardimage(), tempfolder());
  script.answers = {IDYES};
  script.spawnFails = 1;
  click(ID_START);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(text(status), said(TX_CANNOTSTART));
  EXPECT_TRUE(enabled(startBtn));
  EXPECT_FALSE(enabled(stopBtn));
  EXPECT_FALSE(enabled(previewBtn));
}

TEST_F(WindowTest, ChoosingADiskImageFillsTheSourceAndKeepsTheDriveList) {
  // The drive count is taken first, to show that a chosen image is only written into the field and
  // not added to the list.
  LRESULT drives = SendMessageW(sourceEdit, CB_GETCOUNT, 0, 0);
  script.imagePath = L"C:\\images\\card.img";
  click(ID_IMAGE);
  EXPECT_EQ(text(sourceEdit), L"C:\\images\\card.img");
  EXPECT_EQ(SendMessageW(sourceEdit, CB_GETCOUNT, 0, 0), drives);
  const OPENFILENAMEW& d = script.fileDialog;
  EXPECT_EQ(d.lStructSize, 152u);
  EXPECT_EQ(d.hwndOwner, window);
  EXPECT_EQ(d.Flags, 0x1808u);
  EXPECT_EQ(d.nMaxFile, 1024u);
  EXPECT_EQ(d.lpstrInitialDir, nullptr);
  EXPECT_EQ(d.lpstrDefExt, nullptr);
  EXPECT_EQ(script.fileTitle, said(TX_CHOOSEIMAGE));
  EXPECT_EQ(script.fileFilter, L"Disk images (*.img;*.dd;*.bin;*.raw)|*.img;*.dd;*.bin;*.raw|All files|*.*|");

  // An empty imagePath is the cancel case, and the field keeps the last chosen image.
  script.imagePath.clear();  // cancel
  click(ID_IMAGE);
  EXPECT_EQ(text(sourceEdit), L"C:\\images\\card.img");
}

TEST_F(WindowTest, ChoosingAFolderFillsTheDestination) {
  script.folderPath = L"E:\\recovered";
  click(ID_DEST);
  EXPECT_EQ(text(destEdit), L"E:\\recovered");
  EXPECT_EQ(script.folderDialog.hwndOwner, window);
  EXPECT_EQ(script.folderDialog.pidlRoot, nullptr);
  EXPECT_EQ(script.folderDialog.ulFlags, 0x241u);
  EXPECT_EQ(script.folderDialog.lpfn, nullptr);
  EXPECT_EQ(script.folderTitle, said(TX_CHOOSEFOLDER));
  // Each item the folder dialog returns is freed once; a cancel returns no item, so the count
  // stays at 2.
  EXPECT_EQ(script.itemsFreed, 1);

  // An item without a file-system path leaves the field, and is freed too.
  script.folderPath = L"F:\\other";
  script.pathFails = 1;
  click(ID_DEST);
  EXPECT_EQ(text(destEdit), L"E:\\recovered");
  EXPECT_EQ(script.itemsFreed, 2);

  script.folderPath.clear();  // cancel
  click(ID_DEST);
  EXPECT_EQ(text(destEdit), L"E:\\recovered");
  EXPECT_EQ(script.itemsFreed, 2);
}

TEST_F(WindowTest, PreviewTakesTheCaretWhenSelectedElseTheLowestSelected) {
  tenresults();
  struct Case {
    std::vector<int> selected;
    int caret;
    int64_t chosen;  // -1: said(TX_CHOOSEFIRST)
  } cases[] = {{{2, 5}, 5, 5}, {{2, 5}, 3, 2}, {{7}, 0, 7}, {{}, 4, -1}};
  for (const Case& c : cases) {
    // Index -1 clears the whole selection left by the previous case.
    SendMessageW(list, LB_SETSEL, FALSE, -1);
    for (int i : c.selected) pick(i);
    SendMessageW(list, LB_SETCARETINDEX, c.caret, FALSE);
    ASSERT_EQ(SendMessageW(list, LB_GETCARETINDEX, 0, 0), c.caret);
    script.boxes.clear();
    // The value -7 can never be an index, so finding it unchanged after the click proves a No
    // answer wrote no choice.
    previewIndex = -7;
    click(ID_PREVIEW);  // the question is answered No: nothing starts
    ASSERT_EQ(script.boxes.size(), 1u);
    if (c.chosen < 0) {
      EXPECT_EQ(script.boxes[0].text, said(TX_CHOOSEFIRST));
      EXPECT_EQ(script.boxes[0].flags, INFORMATION);
    } else {
      EXPECT_EQ(script.boxes[0].text, said(TX_PREVIEWQUESTION));
      EXPECT_EQ(script.boxes[0].flags, QUESTION);
    }
    EXPECT_EQ(previewIndex, -7);
  }
  // With Yes the chosen entry is the one handed to the job.
  SendMessageW(list, LB_SETSEL, FALSE, -1);
  pick(2);
  pick(5);
  SendMessageW(list, LB_SETCARETINDEX, 3, FALSE);
  script.answers = {IDYES};
  // With the thread start failing, the test still sees previewIndex and job as they were set just
  // before the start.
  script.spawnFails = 1;  // the job itself is not the point here
  click(ID_PREVIEW);
  EXPECT_EQ(previewIndex, 2);
  EXPECT_EQ(job, jobpreview);
}

TEST_F(WindowTest, DoubleClickPreviewsOtherListNotificationsDoNothing) {
  tenresults();
  pick(4);
  SendMessageW(list, LB_SETCARETINDEX, 4, FALSE);
  // A selection change alone opens no box; only a double-click reaches the preview question.
  click(ID_LIST, LBN_SELCHANGE);
  EXPECT_TRUE(script.boxes.empty());
  click(ID_LIST, LBN_DBLCLK);
  ASSERT_EQ(script.boxes.size(), 1u);
  EXPECT_EQ(script.boxes[0].text, said(TX_PREVIEWQUESTION));
}

TEST_F(WindowTest, ResultCommandsNeedALoadedResultSet) {
  tenresults();
  pick(1);
  struct Case {
    int32_t ready;
    int64_t found;
  } cases[] = {{0, 10}, {1, 0}};
  for (const Case& c : cases) {
    ready = c.ready;
    found = c.found;
    // All three commands must stay silent, whether ready is 0 or found is 0.
    for (int id : {ID_PREVIEW, ID_RESTORE, ID_ALL}) click(id);
    EXPECT_TRUE(script.boxes.empty());
  }
}

TEST_F(WindowTest, RestoreSelectedWithNothingSelectedAsksToMarkFilesRestoreAllAsks) {
  tenresults();
  click(ID_RESTORE);
  ASSERT_EQ(script.boxes.size(), 1u);
  EXPECT_EQ(script.boxes[0].text, said(TX_MARKFILES));
  EXPECT_EQ(script.boxes[0].flags, INFORMATION);
  EXPECT_EQ(running, 0);

  script.boxes.clear();
  // Restore all needs no selection, so unlike the restore of selected entries it goes straight to
  // its question.
  click(ID_ALL);  // needs no selection; answered No
  ASSERT_EQ(script.boxes.size(), 1u);
  EXPECT_EQ(script.boxes[0].text, said(TX_RESTOREQUESTION));
  EXPECT_EQ(script.boxes[0].flags, QUESTION);
  EXPECT_EQ(running, 0);

  script.boxes.clear();
  pick(3);
  click(ID_RESTORE);
  ASSERT_EQ(script.boxes.size(), 1u);
  EXPECT_EQ(script.boxes[0].text, said(TX_RESTOREQUESTION));
}

TEST_F(WindowTest, SelectAllAndOpenFolder) {
  tenresults();
  click(ID_SELECT);
  // After select all, every one of the ten entries is selected.
  EXPECT_EQ(SendMessageW(list, LB_GETSELCOUNT, 0, 0), 10);
  click(ID_OPEN);
  ASSERT_EQ(script.launches.size(), 1u);
  EXPECT_EQ(script.launches[0].verb, L"open");
  EXPECT_EQ(script.launches[0].file, L"C:\\dest\\Quillmarsh_0123456789ABCDEF");
  // A failing shell shows nothing.
  script.executeResult = 2;
  click(ID_OPEN);
  EXPECT_TRUE(script.boxes.empty());
  session[0] = 0;
  click(ID_OPEN);
  EXPECT_EQ(script.launches.size(), 2u);
}

TEST_F(WindowTest, RunAsAdministratorStartsThisProgramElevatedAndCloses) {
  script.executeResult = 5;  // elevation refused
  click(ID_ADMIN);
  ASSERT_EQ(script.launches.size(), 1u);
  EXPECT_EQ(script.launches[0].verb, L"runas");
  EXPECT_EQ(script.launches[0].file, script.modulePath);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_TRUE(script.boxes.empty());

  // 42 is above 32, the range ShellExecute returns only on success, so the window closes; with 5
  // it stayed open.
  script.executeResult = 42;
  click(ID_ADMIN);
  EXPECT_EQ(script.launches.size(), 2u);
  EXPECT_FALSE(IsWindow(window));
}

// A program path cut at the buffer's end names some other program; that
// one must never be started elevated.
TEST_F(WindowTest, RunAsAdministratorWithATruncatedProgramPathDoesNothing) {
  // With the module path reported as cut, no launch at all may happen, and the window stays open.
  script.moduleTruncated = 1;
  click(ID_ADMIN);
  EXPECT_TRUE(script.launches.empty());
  EXPECT_TRUE(IsWindow(window));
}

TEST_F(WindowTest, CommandsThatNeedNoJobAreIgnoredWhileOneRuns) {
  tenresults();
  // running is shared with the commands, so setting it here makes them behave as during a job
  // without any worker thread.
  running = 1;  // as seen by the commands; no worker is involved
  enable(0);
  for (int id : {ID_START, ID_PREVIEW, ID_RESTORE, ID_ALL, ID_OPEN, ID_ADMIN, ID_SELECT}) click(id);
  EXPECT_TRUE(script.boxes.empty());
  EXPECT_TRUE(script.launches.empty());
  // Select all is ignored too, so nothing in the list is selected.
  EXPECT_EQ(SendMessageW(list, LB_GETSELCOUNT, 0, 0), 0);
  EXPECT_TRUE(IsWindow(window));
  // Clears the flag set at the start of this test.
  running = 0;
}

TEST_F(WindowTest, StopWithoutAJobDoesNothing) {
  stopping = 0;
  std::wstring before = text(status);
  click(ID_STOP);
  // stopping is read through load(), and it must stay 0 when no job runs; the status text must
  // also stay unchanged.
  EXPECT_EQ(stopping.load(), 0);
  EXPECT_EQ(text(status), before);
}
