/*
 * Serves a byte range of an already opened file as a GInputStream, reading with pread at a running
 * offset so the descriptor's own position is never used. Synchronous reads go straight to
 * read_piece. Asynchronous ones wrap the request in a GTask that first asks the may_read hook on
 * the starting thread's context, retrying on a timer while held, then runs read_piece on a GIO
 * worker. The descriptor closes once, at the last byte read, on close or on finalize, whichever
 * comes first, and the closed hook runs then.
 */
#include "shell/gtk/file_piece_stream.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace quillmor::shell::gtk {

namespace {

// How often a read the owner holds back asks again.
constexpr guint kHeldReadRetryMs = 4;

struct QuillmorFilePieceStream {
  GInputStream parent_instance;
  int fd;
  guint64 offset;
  guint64 left;
  FilePieceHooks* hooks;  // owned
};

struct QuillmorFilePieceStreamClass {
  GInputStreamClass parent_class;
};

// GLib's type macro casts its functions in C style.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(QuillmorFilePieceStream, quillmor_file_piece_stream, G_TYPE_INPUT_STREAM)
#pragma GCC diagnostic pop

QuillmorFilePieceStream* piece_of(GInputStream* stream) { return reinterpret_cast<QuillmorFilePieceStream*>(stream); }

// Idempotent: the fd check makes the closed hook run once per descriptor even when the last read,
// close and finalize each reach this.
void close_descriptor(QuillmorFilePieceStream* self) {
  if (self->fd < 0) return;
  ::close(self->fd);
  self->fd = -1;
  if (self->hooks->closed) self->hooks->closed();
}

gssize read_piece(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  auto* self = piece_of(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  // Clamps to what remains: with left 10 and count 4096 it reads at most 10, and once left is 0 it
  // reports end of stream without touching the already closed descriptor.
  const auto want = static_cast<std::size_t>(std::min<guint64>(count, self->left));
  if (want == 0) return 0;
  for (;;) {
    ssize_t got = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
    // Interrupted by a signal before any data: the same read is retried.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int code = errno;
      g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
      return -1;
    }
    // The length was announced with the answer: a file cut short since
    // cannot give it, which must not look like a complete answer.
    if (got == 0) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file became shorter while it was read");
      return -1;
    }
    self->offset += static_cast<guint64>(got);
    self->left -= static_cast<guint64>(got);
    // All sent: the file is let go now, not when the engine releases the stream.
    if (self->left == 0) close_descriptor(self);
    return got;
  }
}

// An asynchronous read (the engine's way): it waits on the window's thread,
// without holding a worker, while the owner holds it back, then reads on a
// worker thread.
struct PacedRead {
  void* buffer;
  gsize count;
};

void read_on_worker(GTask* task, gpointer source, gpointer data, GCancellable* cancellable) {
  auto& read = *static_cast<PacedRead*>(data);
  GError* error = nullptr;
  gssize got = read_piece(G_INPUT_STREAM(source), read.buffer, read.count, cancellable, &error);
  if (got < 0) g_task_return_error(task, error);
  else g_task_return_int(task, got);
}

gboolean try_paced_read(gpointer data) {
  auto* task = G_TASK(data);
  // A cancelled read ends here with the cancellation error, and the unref drops the reference the
  // task was created with.
  if (g_task_return_error_if_cancelled(task)) {
    g_object_unref(task);
    return G_SOURCE_REMOVE;
  }
  auto* self = piece_of(G_INPUT_STREAM(g_task_get_source_object(task)));
  // Only a read that could still return data is held back; at end of stream or after close it goes
  // through at once and returns 0, and an absent hook never holds.
  if (self->left > 0 && self->fd >= 0 && self->hooks->may_read && !self->hooks->may_read()) {
    // The retry takes over this attempt's task reference and is attached to the context of the
    // thread that started the read, so may_read is always asked there.
    GSource* later = g_timeout_source_new(kHeldReadRetryMs);
    g_source_set_callback(later, try_paced_read, task, nullptr);
    g_source_attach(later, g_task_get_context(task));
    g_source_unref(later);
    return G_SOURCE_REMOVE;
  }
  // run_in_thread keeps its own reference for the worker, so the one this chain held is dropped
  // right after.
  g_task_run_in_thread(task, read_on_worker);
  g_object_unref(task);
  return G_SOURCE_REMOVE;
}

void read_piece_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer user_data) {
  // This reference belongs to the try_paced_read chain, which drops it once the read is handed to
  // a worker or cancelled.
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(read_piece_async));
  g_task_set_priority(task, priority);
  g_task_set_task_data(task, new PacedRead{buffer, count}, [](gpointer held) { delete static_cast<PacedRead*>(held); });
  // The first check runs synchronously, so a read that is not held back reaches a worker without
  // waiting for the timer.
  try_paced_read(task);
}

gssize read_piece_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

// Always succeeds; a stream already closed by its last read is left as it is.
gboolean close_piece(GInputStream* stream, GCancellable*, GError**) {
  close_descriptor(piece_of(stream));
  return TRUE;
}

void finalize_piece(GObject* object) {
  auto* self = reinterpret_cast<QuillmorFilePieceStream*>(object);
  close_descriptor(self);
  // Hooks are deleted only after close_descriptor, which may still call closed.
  delete self->hooks;
  self->hooks = nullptr;
  G_OBJECT_CLASS(quillmor_file_piece_stream_parent_class)->finalize(object);
}

void quillmor_file_piece_stream_class_init(QuillmorFilePieceStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize_piece;
  G_INPUT_STREAM_CLASS(klass)->read_fn = read_piece;
  G_INPUT_STREAM_CLASS(klass)->read_async = read_piece_async;
  G_INPUT_STREAM_CLASS(klass)->read_finish = read_piece_finish;
  G_INPUT_STREAM_CLASS(klass)->close_fn = close_piece;
}

void quillmor_file_piece_stream_init(QuillmorFilePieceStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->left = 0;
  self->hooks = nullptr;
}

}  // namespace

GInputStream* file_piece_stream_new(FilePiece piece, FilePieceHooks hooks) {
  auto* self = static_cast<QuillmorFilePieceStream*>(g_object_new(quillmor_file_piece_stream_get_type(), nullptr));
  // The stream takes the descriptor out of the piece and closes it itself.
  self->fd = piece.fd.release();
  self->offset = piece.offset;
  self->left = piece.length;
  self->hooks = new FilePieceHooks(std::move(hooks));
  return G_INPUT_STREAM(self);
}

}  // namespace quillmor::shell::gtk
