// Progress streams: server-sent events read on threads of their own and posted into
// the page one complete event at a time, until the stream ends, fails, is closed by
// the page or the page is reloaded.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "host_bridge.hpp"
#include "host_detail.hpp"
#include "quor_remote/host.hpp"
#include "quor_runner/client.hpp"

namespace quor_app::host {
namespace {

constexpr std::size_t kMaxLine = 1048576;   // 1 MiB
constexpr std::size_t kMaxEvent = 8388608;  // 8 MiB
constexpr std::size_t kPiece = 65536;

// One event being put together from its lines.
struct Assembly {
  std::string event = "message";
  std::vector<std::string> data;
  std::size_t size = 0;

  void reset() {
    event = "message";
    data.clear();
    size = 0;
  }
  std::string joined() const {
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i > 0) out += '\n';
      out += data[i];
    }
    return out;
  }
};

}  // namespace

void cancel_stream(StreamEntry& entry) {
  entry.cancelled.store(true);
  std::lock_guard lock(entry.mutex);
  if (entry.api) entry.api->shutdown();
}

void Bridge::start_stream(std::uint64_t g, const json& message) {
  auto id = text_member(message, "id");
  if (!id || id->empty() || id->size() > 64) return;
  auto path = text_member(message, "path").value_or("");
  if (!quor_remote::host::stream_path(path)) return stream_error(g, *id);
  auto entry = std::make_shared<StreamEntry>();
  entry->generation = g;
  {
    std::lock_guard lock(streams_mutex_);
    if (auto it = std::find(closed_early_.begin(), closed_early_.end(), *id); it != closed_early_.end()) {
      closed_early_.erase(it);
      return;
    }
    if (open_streams_.size() >= kMaxStreams || open_streams_.contains(*id)) {
      // Posted under the lock: the answer for this id goes out before a later one.
      stream_error(g, *id);
      return;
    }
    open_streams_[*id] = entry;
  }
  auto self = shared_from_this();
  if (!spawn("quor-stream", [self, id = *id, path, entry] { self->stream_thread(id, path, entry); })) {
    std::lock_guard lock(streams_mutex_);
    open_streams_.erase(*id);
    stream_error(g, *id);
  }
}

void Bridge::close_stream(const std::string& id) {
  std::lock_guard lock(streams_mutex_);
  if (auto it = open_streams_.find(id); it != open_streams_.end()) {
    cancel_stream(*it->second);
    return;
  }
  if (id.empty() || id.size() > 64) return;
  if (closed_early_.size() >= kMaxClosedEarly) closed_early_.erase(closed_early_.begin());
  closed_early_.push_back(id);
}

std::size_t Bridge::open_streams() {
  std::lock_guard lock(streams_mutex_);
  return open_streams_.size();
}

void Bridge::cancel_streams() {
  generation_.fetch_add(1);
  std::lock_guard lock(streams_mutex_);
  for (auto& [id, entry] : open_streams_) cancel_stream(*entry);
  closed_early_.clear();
}

void Bridge::shutdown() {
  {
    std::lock_guard lock(streams_mutex_);
    for (auto& [id, entry] : open_streams_) cancel_stream(*entry);
  }
  std::optional<Login> old;
  {
    std::lock_guard lock(state_mutex_);
    old = std::exchange(login_, std::nullopt);
  }
  // A saved login stays valid on the server so that the next start restores it.
  if (old && !old->saved) logout_quick(old->server, old->cookie);
}

void Bridge::stream_thread(std::string id, std::string path, std::shared_ptr<StreamEntry> entry) {
  [&] {
    auto current = current_session();
    if (!current) return;
    auto api = Api::make(current->server, current->cookie, 30s);
    if (!api) return;
    {
      std::lock_guard lock(entry->mutex);
      entry->api = *api;
    }
    if (entry->cancelled.load()) return;
    auto stream = api->open_stream(path, "text/event-stream");
    if (!stream || stream->status() != 200) return;
    std::vector<char> piece(kPiece);
    std::string line;
    Assembly ev;
    while (true) {
      auto n = stream->read(piece);
      if (!n || *n == 0) return;
      for (std::size_t i = 0; i < *n; ++i) {
        char c = piece[i];
        if (c != '\n') {
          if (line.size() == kMaxLine) {
            log_line("진행 스트림의 줄이 너무 길어 끊었습니다");
            return;
          }
          line += c;
          continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto text = quor_remote::unicode::lossy(line);
        line.clear();
        if (text.starts_with("event:")) {
          ev.event = std::string(quor_remote::unicode::trim(std::string_view(text).substr(6)));
        } else if (text.starts_with("data:")) {
          auto value = std::string_view(text).substr(5);
          if (value.starts_with(' ')) value.remove_prefix(1);
          ev.size += value.size() + 1;
          if (ev.size > kMaxEvent) {
            log_line("진행 스트림의 사건이 너무 커 끊었습니다");
            return;
          }
          ev.data.emplace_back(value);
        } else if (text.empty()) {
          if (!ev.data.empty()) {
            if (entry->cancelled.load()) return;
            post(entry->generation, {{"type", "event"}, {"id", id}, {"event", ev.event}, {"data", ev.joined()}});
          }
          ev.reset();
        }
      }
      if (entry->cancelled.load()) return;
    }
  }();
  {
    std::lock_guard lock(streams_mutex_);
    if (auto it = open_streams_.find(id); it != open_streams_.end() && it->second == entry) open_streams_.erase(it);
  }
  if (!entry->cancelled.load()) stream_error(entry->generation, id);
  std::lock_guard lock(entry->mutex);
  entry->api.reset();
}

}  // namespace quor_app::host
