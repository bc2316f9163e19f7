#pragma once
// An exec log sink that keeps every line in a string the test shares with it.

#include <memory>
#include <string>
#include <string_view>

#include "exec/remote/remote_exec.hpp"

namespace kelto::testing {

class MemorySink final : public exec::remote::LogSink {
 public:
  explicit MemorySink(std::shared_ptr<std::string> text) : text_(std::move(text)) {}
  bool write(std::string_view line) override {
    text_->append(line);
    return true;
  }
  bool flush() override { return true; }

 private:
  std::shared_ptr<std::string> text_;
};

}  // namespace kelto::testing
