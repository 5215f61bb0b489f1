#pragma once
// A GIO input stream of a piece of an opened file (a range the local-file
// scheme serves). It reads with pread, a buffer at a time, and owns the
// descriptor. It is not pollable, so an asynchronous read, which is how the
// engine reads a scheme's answer, runs on GIO's worker threads: neither a
// slow disk nor a large file holds the window's thread, and no more of the
// file is held in memory than the engine asks for at once; its owner may
// hold reads back (the engine's own queue of pieces for its web process is
// kept small that way, see StreamPacer).
#include <gio/gio.h>

#include <functional>

#include "shell/local_file_response.h"

namespace quillmor::shell::gtk {

// What a stream tells its owner and asks of it; either may be empty.
struct FilePieceHooks {
  // Runs once the descriptor is closed (the last byte read, the stream
  // closed or released), on whichever thread that happens.
  std::move_only_function<void()> closed;
  // Asked on the thread that starts an asynchronous read (the window's)
  // before the read: false holds it back and asks again a few ms later.
  std::move_only_function<bool()> may_read;
};

GInputStream* file_piece_stream_new(FilePiece piece, FilePieceHooks hooks = {});

}  // namespace quillmor::shell::gtk
