// The parts of the state document kept serialised between polls. Each part is
// kept with the key it was built for (the change counters of its sources, and
// the few inputs cheap enough to read on every request) and built again only
// when a request comes with another key. Callers read the key before the
// sources are copied, so kept bytes are never older than their key: a source
// that changes while a part is built only costs one more build.
//
// What lies outside the program and has no change counter (a file's stat,
// the LAN address) is kept as a RecentLook: looked at again once the answer
// is older than its age limit, or at once when its key moves (the program's
// own file writes are in the key, so they show at the next poll).
#ifndef DMK_SERVER_STATE_CACHE_H_
#define DMK_SERVER_STATE_CACHE_H_

#include <memory>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "platform_linux/monotonic_clock.h"

namespace dmk {

// `Value` is the member's JSON text, or any other copy worth keeping between
// polls (the settings record).
template <typename Key, typename Value = std::string>
class CachedPart {
 public:
  using Bytes = std::shared_ptr<const Value>;

  // The value built for `key`: the kept one when it was built for an equal
  // key, else build()'s, which is kept for the next caller. build runs
  // without the part's lock, so it may take the sources' locks.
  Bytes Get(const Key& key, absl::FunctionRef<Value()> build) ABSL_LOCKS_EXCLUDED(mu_) {
    {
      absl::MutexLock lock(&mu_);
      if (bytes_ != nullptr && key_ == key) return bytes_;
    }
    Bytes fresh = std::make_shared<const Value>(build());
    absl::MutexLock lock(&mu_);
    key_ = key;
    bytes_ = fresh;
    return fresh;
  }

 private:
  absl::Mutex mu_;
  Key key_ ABSL_GUARDED_BY(mu_){};
  Bytes bytes_ ABSL_GUARDED_BY(mu_);
};

// One answer from outside the program, at most `max_age` old for its key.
template <typename Key, typename Value>
class RecentLook {
 public:
  explicit RecentLook(absl::Duration max_age) : max_age_(max_age) {}

  // The kept answer when it was looked up for an equal key within the age
  // limit, else look()'s, which is kept. look runs without the lock.
  Value Get(const Key& key, absl::FunctionRef<Value()> look) ABSL_LOCKS_EXCLUDED(mu_) {
    const absl::Time now = MonotonicNow();
    {
      absl::MutexLock lock(&mu_);
      if (valid_ && key_ == key && now - looked_ <= max_age_) return value_;
    }
    Value fresh = look();
    absl::MutexLock lock(&mu_);
    // A slower look begun earlier does not replace a newer one.
    if (!valid_ || now >= looked_) {
      valid_ = true;
      key_ = key;
      looked_ = now;
      value_ = fresh;
    }
    return fresh;
  }

 private:
  const absl::Duration max_age_;
  absl::Mutex mu_;
  bool valid_ ABSL_GUARDED_BY(mu_) = false;
  Key key_ ABSL_GUARDED_BY(mu_){};
  absl::Time looked_ ABSL_GUARDED_BY(mu_);
  Value value_ ABSL_GUARDED_BY(mu_){};
};

}  // namespace dmk

#endif  // DMK_SERVER_STATE_CACHE_H_
