// The program entry: prepares the process and hands over to start-up.
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/startup.h"
#include "shell/gtk/gtk_app.h"

namespace {
// A write to a closed pipe or socket must fail with an error instead of
// ending the process, and the standard descriptors must exist so that later
// files never land on 0, 1 or 2.
void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
}
}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  std::vector<std::string> args(argv, argv + argc);
  quillmor::shell::gtk::GtkBuilder builder(args);
  quillmor::app::run(args, builder);
}
