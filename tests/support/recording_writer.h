// Test support: a response writer that records what a handler or the route chain wrote, for
// requests served inside the process. No GoogleTest here, so the fuzz targets use it too. One
// request on one thread.
#pragma once

#include <string>
#include <string_view>

#include "apiserver/http.h"

namespace vqtest {

struct RecordingWriter : vq::apiserver::ResponseWriter {
    vq::apiserver::Headers h, sent;  // sent: the headers as they stood when the status went out
    int status = 0;
    bool wrote = false;
    std::string body;
    vq::apiserver::Headers& Header() override { return h; }
    void WriteHeader(int s) override {
        if (wrote) return;
        status = s;
        wrote = true;
        sent = h;
    }
    vq::core::Result<size_t> Write(std::string_view d) override {
        WriteHeader(200);
        body += d;
        return d.size();
    }
    bool HeaderWritten() const override { return wrote; }
    int Status() const override { return status; }
};

}  // namespace vqtest
