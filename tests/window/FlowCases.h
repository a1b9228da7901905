// Cases of the main window's start sequence that every window must answer alike, as
// plain data: the Qt window's test and the Win32 window's test each run every row
// against their own TMainForm, with their own way of selecting a drive and answering
// a dialog or a box.
#pragma once

namespace flow {

// The drive menu's item the case clicks.
enum class Item { Create, Restore, Scan, Clone };

// What is selected in the drive list before the click.
enum class Selected {
    Nothing,
    Data,  // a drive of a few MiB whose bytes the test compares afterwards
    Tiny,  // a drive holding no whole 1 KiB block
};

// What the file dialog gets, where one opens.
enum class Dialog {
    None,    // no dialog is expected
    Cancel,  // the user cancels it
    File,    // the user picks `file`, a name in the test's scratch folder
};

// A start that must start nothing and leave the drive page showing: with `expected`
// empty no box at all, otherwise one warning box whose text is `expected` (exact) or
// holds it. A text that starts with the drive holds its root first: "ROOT holds ...".
struct GuardCase {
    const char* name;
    Item item;
    Selected selected;
    Dialog dialog;
    const char* file;
    const char* expected;
    bool exact;
    bool startsWithDrive;
};

// The scratch folder holds "empty.img" (0 bytes) and "exists.img" (4096 bytes, which
// must stay as they were); "missing.img" does not exist.
inline constexpr GuardCase kGuardCases[] = {
    {"create without a selection is silent", Item::Create, Selected::Nothing, Dialog::None, nullptr, "", true, false},
    {"restore without a selection is silent", Item::Restore, Selected::Nothing, Dialog::None, nullptr, "", true,
     false},
    {"scan without a selection warns", Item::Scan, Selected::Nothing, Dialog::None, nullptr,
     "You did not select a Drive to scan.", true, false},
    {"create with the dialog cancelled", Item::Create, Selected::Data, Dialog::Cancel, nullptr,
     "You did not select a Drive to create an Image", true, false},
    {"restore with the dialog cancelled", Item::Restore, Selected::Data, Dialog::Cancel, nullptr,
     "You did not select an Image to restore.", true, false},
    {"create onto an existing file", Item::Create, Selected::Data, Dialog::File, "exists.img", "already exists",
     false, false},
    {"restore of an empty image", Item::Restore, Selected::Data, Dialog::File, "empty.img", "is empty", false, false},
    {"restore of a missing image", Item::Restore, Selected::Data, Dialog::File, "missing.img",
     "Restore from an Image did not start; nothing was written", false, false},
    {"create on a drive without a whole block", Item::Create, Selected::Tiny, Dialog::None, nullptr,
     " holds no whole 1 KiB block", false, true},
    {"restore on a drive without a whole block", Item::Restore, Selected::Tiny, Dialog::None, nullptr,
     " holds no whole 1 KiB block", false, true},
    {"scan on a drive without a whole block", Item::Scan, Selected::Tiny, Dialog::None, nullptr,
     " holds no whole 1 KiB block", false, true},
    {"clone without a selection is silent", Item::Clone, Selected::Nothing, Dialog::None, nullptr, "", true, false},
    {"clone with the choice of its target closed", Item::Clone, Selected::Data, Dialog::Cancel, nullptr, "", true,
     false},
    {"clone of a drive without a whole block", Item::Clone, Selected::Tiny, Dialog::None, nullptr,
     " holds no whole 1 KiB block", false, true},
};

}  // namespace flow
