// decode_fixture.h: a zeroed transfer whose writer stack ends in a capture
// stage instead of the user's callbacks, for the decoder tests. The capture
// sees exactly what the decoders hand on, with the write kinds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cwriter.h"
#include "engine/transfer.h"

namespace decode_test {

struct Capture {
  std::string body;
  std::vector<size_t> body_calls;          // length of each body write
  std::vector<std::string> headers;        // each header write
  std::vector<unsigned> header_kinds;
  long fail_at = -1;                       // this write (0-based) answers fail_code
  VornCode fail_code = VORNE_WRITE_ERROR;
  long writes = 0;
};

// The stage at the end of the stack. It is not allocated through the
// hooks, so the fixture unlinks it before the stack is freed.
struct CaptureWriter {
  ClientWriter base;
  Capture *capture;
};

inline VornCode capture_write(TransferHandle *, ClientWriter *writer, unsigned kinds,
                              const char *data, size_t len) {
  Capture *c = reinterpret_cast<CaptureWriter *>(writer)->capture;
  if (c->writes++ == c->fail_at) {
    return c->fail_code;
  }
  if (kinds & WRITE_KIND_BODY) {
    c->body.append(data, len);
    c->body_calls.push_back(len);
  } else {
    c->headers.emplace_back(data, len);
    c->header_kinds.push_back(kinds);
  }
  return VORNE_OK;
}

inline const ClientWriterType kCaptureType = {
    .name = "capture",
    .alias = nullptr,
    .init = nullptr,
    .write = capture_write,
    .close = nullptr,
    .instance_size = sizeof(CaptureWriter),
};

class DecodeFixture : public testing::Test {
 protected:
  void SetUp() override { reset_transfer(); }
  void TearDown() override { free_stack(); }

  // A fresh zeroed transfer with only the capture stage.
  void reset_transfer() {
    if (xfer_) {
      free_stack();
    }
    xfer_ = std::make_unique<TransferHandle>();
    capture_ = Capture{};
    sink_ = CaptureWriter{};
    sink_.base.type = &kCaptureType;
    sink_.base.phase = WRITER_PHASE_CLIENT;
    sink_.capture = &capture_;
    x()->magic = TRANSFER_HANDLE_MAGIC;
    x()->req.maxdownload = -1;
    x()->set.errorbuffer = errbuf_;
    errbuf_[0] = '\0';
    x()->writers.head = &sink_.base;
  }
  // Frees every stage in front of the capture.
  void free_stack() {
    ClientWriter *w = x()->writers.head;
    while (w && w != &sink_.base) {
      ClientWriter *next = w->next;
      writer_free(x(), w);
      w = next;
    }
    x()->writers.head = &sink_.base;
  }
  // The types of the stages in front of the capture, head first.
  std::vector<std::string> stage_names() {
    std::vector<std::string> names;
    for (ClientWriter *w = x()->writers.head; w && w != &sink_.base; w = w->next) {
      names.push_back(w->type->name);
    }
    return names;
  }
  VornCode write_body(std::string_view data) {
    return writers_write(x(), WRITE_KIND_BODY, data.data(), data.size());
  }

  TransferHandle *x() { return xfer_.get(); }
  std::unique_ptr<TransferHandle> xfer_;
  Capture capture_;
  CaptureWriter sink_{};
  char errbuf_[256] = {};
};

}  // namespace decode_test
