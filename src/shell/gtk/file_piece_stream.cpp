#include "shell/gtk/file_piece_stream.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace quillmor::shell::gtk {

namespace {

struct QuillmorFilePieceStream {
  GInputStream parent_instance;
  int fd;
  guint64 offset;
  guint64 left;
  std::move_only_function<void()>* closed;  // owned; none when nothing waits on the closing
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

void close_descriptor(QuillmorFilePieceStream* self) {
  if (self->fd < 0) return;
  ::close(self->fd);
  self->fd = -1;
  if (self->closed && *self->closed) (*self->closed)();
}

gssize read_piece(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  auto* self = piece_of(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  const auto want = static_cast<std::size_t>(std::min<guint64>(count, self->left));
  if (want == 0) return 0;
  for (;;) {
    ssize_t got = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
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

gboolean close_piece(GInputStream* stream, GCancellable*, GError**) {
  close_descriptor(piece_of(stream));
  return TRUE;
}

void finalize_piece(GObject* object) {
  auto* self = reinterpret_cast<QuillmorFilePieceStream*>(object);
  close_descriptor(self);
  delete self->closed;
  self->closed = nullptr;
  G_OBJECT_CLASS(quillmor_file_piece_stream_parent_class)->finalize(object);
}

void quillmor_file_piece_stream_class_init(QuillmorFilePieceStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize_piece;
  G_INPUT_STREAM_CLASS(klass)->read_fn = read_piece;
  G_INPUT_STREAM_CLASS(klass)->close_fn = close_piece;
}

void quillmor_file_piece_stream_init(QuillmorFilePieceStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->left = 0;
  self->closed = nullptr;
}

}  // namespace

GInputStream* file_piece_stream_new(FilePiece piece, std::move_only_function<void()> closed) {
  auto* self = static_cast<QuillmorFilePieceStream*>(g_object_new(quillmor_file_piece_stream_get_type(), nullptr));
  self->fd = piece.fd.release();
  self->offset = piece.offset;
  self->left = piece.length;
  self->closed = new std::move_only_function<void()>(std::move(closed));
  return G_INPUT_STREAM(self);
}

}  // namespace quillmor::shell::gtk
