// Test doubles for the link's session side (login and trace hooks) and for
// its transport (a scripted in-memory stream).
#pragma once

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <tuple>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/remote/remote_link.h"
#include "engine/core/remote/remote_stream.h"
#include "engine/library/base/errors.h"
#include "wire.h"

namespace kelpar::testing {

// Login answers are taken from a script; an empty script declines.
class TestHooks : public TRemoteSessionHooks {
public:
    bool RemoteLogin(std::string& user, std::string& password) override {
        ++Prompts;
        PromptedWith.emplace_back(user, password);
        if (Answers.empty()) return false;
        std::tie(user, password) = Answers.front();
        Answers.pop_front();
        return true;
    }
    void RemoteTrace(const std::string& line) override {
        Lines.push_back(line);
        if (ThrowOnTrace) throw std::runtime_error("trace");
    }

    std::deque<std::pair<std::string, std::string>> Answers;
    std::vector<std::pair<std::string, std::string>> PromptedWith;
    int Prompts = 0;
    std::vector<std::string> Lines;
    bool ThrowOnTrace = false;
};

// What one scripted connection does: the bytes it delivers, and how many
// bytes it accepts before its writes fail (-1: all).
struct FakeScript {
    Bytes Incoming;
    int64_t WriteLimit = -1;
    // Filled while it runs.
    Bytes Written;
    std::vector<int32_t> ReadSizes;
    std::vector<int32_t> WriteSizes;
};

class FakeStream : public TRemoteStream {
public:
    explicit FakeStream(std::shared_ptr<FakeScript> s) : s_(std::move(s)) {}
    // The script's bytes are there at once; past them the stream has ended.
    // The link's look before a request (a zero wait) finds the stream idle.
    bool WaitForData(int32_t timeout_ms) override { return timeout_ms > 0; }
    int32_t Read(uint8_t* buffer, int32_t n) override {
        s_->ReadSizes.push_back(n);
        const size_t left = s_->Incoming.size() - at_;
        const size_t take = std::min(left, static_cast<size_t>(n));
        std::copy_n(s_->Incoming.begin() + static_cast<long>(at_), take, buffer);
        at_ += take;
        return static_cast<int32_t>(take);
    }
    int32_t Write(const uint8_t* buffer, int32_t n, int32_t) override {
        s_->WriteSizes.push_back(n);
        int64_t room = n;
        if (s_->WriteLimit >= 0) room = std::min<int64_t>(n, s_->WriteLimit - static_cast<int64_t>(s_->Written.size()));
        if (room <= 0) return -1;
        s_->Written.insert(s_->Written.end(), buffer, buffer + room);
        return static_cast<int32_t>(room);
    }

private:
    std::shared_ptr<FakeScript> s_;
    size_t at_ = 0;
};

// Hands out the scripted connections in order; none left: refused.
class FakeConnector : public TRemoteConnector {
public:
    explicit FakeConnector(std::vector<std::shared_ptr<FakeScript>> scripts) : scripts_(std::move(scripts)) {}
    std::unique_ptr<TRemoteStream> Open(const TRemoteSettings&, int32_t) override {
        if (next_ >= scripts_.size()) return nullptr;
        return std::make_unique<FakeStream>(scripts_[next_++]);
    }

private:
    std::vector<std::shared_ptr<FakeScript>> scripts_;
    size_t next_ = 0;
};

// Runs f and returns the engine error code it raised (0: none).
template <typename F>
uint16_t ErrorOf(F&& f) {
    try {
        f();
    } catch (const EKELPAREngineError& e) {
        return e.ErrorCode;
    }
    return 0;
}

}  // namespace kelpar::testing
