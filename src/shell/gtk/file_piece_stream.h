#pragma once
// A GIO input stream of a piece of an opened file (a range the local-file
// scheme serves). It reads with pread, a buffer at a time, and owns the
// descriptor. It is not pollable, so an asynchronous read, which is how the
// engine reads a scheme's answer, runs on GIO's worker threads: neither a
// slow disk nor a large file holds the window's thread, and no more of the
// file is held in memory than the engine asks for at once. The engine's own
// queue of pieces for its web process is kept small too: a read waits while
// the engine holds more than a budget (see StreamPacer).
#include <gio/gio.h>

#include <functional>

#include "shell/local_file_response.h"

namespace quillmor::shell::gtk {

// `closed` runs once the descriptor is closed (the stream closed or
// released), on whichever thread that happens.
GInputStream* file_piece_stream_new(FilePiece piece, std::move_only_function<void()> closed = {});

}  // namespace quillmor::shell::gtk
