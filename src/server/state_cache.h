// The parts of the state document kept serialised between polls. Each part is
// kept with the key it was built for (the change counters of its sources, and
// the few inputs cheap enough to read on every request) and built again only
// when a request comes with another key. Callers read the key before the
// sources are copied, so kept bytes are never older than their key: a source
// that changes while a part is built only costs one more build.
#ifndef DMK_SERVER_STATE_CACHE_H_
#define DMK_SERVER_STATE_CACHE_H_

#include <memory>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/synchronization/mutex.h"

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

}  // namespace dmk

#endif  // DMK_SERVER_STATE_CACHE_H_
