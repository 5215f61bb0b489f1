#pragma once
// Holds the step that puts a saved file in place, so that a test can act
// while a save is in progress without relying on timing: the program under
// test replaces a file by renaming a written temporary file over it, and the
// rename that would create the file named `name` waits while the hold is on.
// Programs that use it link held_rename.cpp, which stands in for the C
// library's renameat (every other rename goes through unchanged).
#include <chrono>
#include <string>

namespace quillmor::test_support {

// Holds the next renames onto a file named `name` (its last component).
void hold_renames_onto(std::string name);
// Lets every held rename go on, and holds no more.
void release_renames();
// Whether a rename onto the held name has begun and waits now.
bool rename_is_held();
// The next rename onto the held name waits until another rename onto that
// name begins or `limit` passes, whichever is first; only the first is held.
void hold_first_rename_until_another(std::string name, std::chrono::milliseconds limit);

}  // namespace quillmor::test_support
