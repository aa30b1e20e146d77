// Test double: a response writer that records the answer (like Go's httptest.ResponseRecorder).
#pragma once

#include <string>

#include "http/http.h"

namespace http {

class Recorder : public ResponseWriter, public Flusher {
public:
    HeaderMap& Header() override { return header_; }
    base::Result<size_t> Write(std::string_view bytes) override {
        if (!wroteHeader_) WriteHeader(200);
        body.append(bytes);
        return bytes.size();
    }
    void WriteHeader(int c) override {
        if (wroteHeader_) return;
        wroteHeader_ = true;
        code = c;
        sent = header_;
    }
    base::Status flush() override {
        if (!wroteHeader_) WriteHeader(200);
        ++flushes;
        return {};
    }
    bool wroteHeader() const { return wroteHeader_; }

    int code = 200;      // the status sent (200 when the handler set none)
    HeaderMap sent;      // the header as it was when it was sent
    std::string body;
    int flushes = 0;

private:
    HeaderMap header_;
    bool wroteHeader_ = false;
};

}  // namespace http
