#pragma once
// A hold on the process's exit: while one lives, a process that exits ends
// at once with its status, without running the exit handlers and static
// destructors left (see Runtime::get in runtime.h). For an object of a
// library whose exit handler must not tear it down while another thread may
// still use or free it, such as a database connection over TLS.
#include <cstddef>

namespace quillmor::runtime {

class ExitHold {
 public:
  ExitHold();
  ExitHold(const ExitHold&);
  ExitHold& operator=(const ExitHold&) = default;
  ~ExitHold();

  // How many holds live now.
  static std::size_t count();
};

}  // namespace quillmor::runtime
