#include "tool/speedup_node/replay_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

namespace speedup_node {
namespace {

// An incremental 64-bit hash over 8-byte words, so that a request is hashed
// where it lies instead of being copied into one text first. Each field is
// fed as its length and then its bytes, zero-padded to a whole word: the
// lengths make the sequence of words tell the fields apart, so no two
// requests give one sequence.
class WordHash {
 public:
  void Word(uint64_t w) {
    w *= kMul1;
    w = std::rotl(w, 31);
    w *= kMul2;
    h_ ^= w;
    h_ = std::rotl(h_, 27) * 5 + 0x52dce729;
  }

  // `lower` folds ASCII capitals to small letters first.
  void Field(std::string_view text, bool lower) {
    Word(text.size());
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) Word(Load(text.data() + i, 8, lower));
    if (i < text.size()) Word(Load(text.data() + i, text.size() - i, lower));
  }

  // The last mixing step spreads every input bit over the low bits too,
  // which place a hash in the table.
  uint64_t Finish() const {
    uint64_t h = h_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
  }

 private:
  static constexpr uint64_t kMul1 = 0x87c37b91114253d5ull;
  static constexpr uint64_t kMul2 = 0x4cf5ad432745937full;

  static uint64_t Load(const char* p, size_t n, bool lower) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, p, n);
    if (lower) {
      for (unsigned char& c : bytes) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      }
    }
    uint64_t w;
    std::memcpy(&w, bytes, 8);
    return w;
  }

  uint64_t h_ = 0x9e3779b97f4a7c15ull;
};

// The ring's first size: small enough that a node seeing a few keyed
// requests holds a few KiB.
constexpr size_t kFirstRing = 64;

size_t SlotsFor(size_t entries) {
  return std::bit_ceil(std::max<size_t>(2 * entries, 2));
}

}  // namespace

uint64_t RequestHash(const NodeRequest& request) {
  WordHash h;
  h.Field(request.session, true);
  h.Word(request.hops.size());
  for (const std::string& hop : request.hops) h.Field(hop, false);
  h.Field(request.dst, false);
  return h.Finish();
}

bool RecentHashes::FirstSeen(uint64_t hash, base::MonoTime now) {
  while (count_ > 0 && now - ring_[head_].at >= limits_.keep) DropOldest();
  if (Contains(hash)) return false;
  if (limits_.capacity == 0) return true;
  if (count_ == ring_.size() && ring_.size() < limits_.capacity) Grow();
  while (count_ >= limits_.capacity) DropOldest();
  size_t tail = head_ + count_;
  if (tail >= ring_.size()) tail -= ring_.size();
  ring_[tail] = Seen{hash, now};
  count_++;
  Insert(hash);
  return true;
}

size_t RecentHashes::StorageBytes() const {
  return ring_.capacity() * sizeof(Seen) + slots_.capacity() * sizeof(uint64_t);
}

size_t RecentHashes::SlotOf(uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  // Bounded: the table is at most half full, so an empty slot ends the run.
  size_t i = hash & mask;
  while (slots_[i] != hash && slots_[i] != 0) i = (i + 1) & mask;
  return i;
}

bool RecentHashes::Contains(uint64_t hash) const {
  if (hash == 0) return zero_held_;
  return !slots_.empty() && slots_[SlotOf(hash)] == hash;
}

void RecentHashes::Insert(uint64_t hash) {
  if (hash == 0) {
    zero_held_ = true;
    return;
  }
  slots_[SlotOf(hash)] = hash;
}

void RecentHashes::Erase(uint64_t hash) {
  if (hash == 0) {
    zero_held_ = false;
    return;
  }
  const size_t mask = slots_.size() - 1;
  size_t hole = SlotOf(hash);
  // Without tombstones, a hash further along the run may have passed the
  // hole on its way from its own slot; it moves back into the hole, which
  // then moves to where it was, until the run ends.
  for (size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    const size_t home = slots_[j] & mask;
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = 0;
}

void RecentHashes::DropOldest() {
  Erase(ring_[head_].hash);
  if (++head_ == ring_.size()) head_ = 0;
  count_--;
}

void RecentHashes::Grow() {
  const size_t size = std::min(limits_.capacity, std::max(kFirstRing, 2 * ring_.size()));
  std::vector<Seen> ring;
  ring.reserve(size);
  for (size_t k = 0; k < count_; k++) {
    size_t i = head_ + k;
    if (i >= ring_.size()) i -= ring_.size();
    ring.push_back(ring_[i]);
  }
  ring.resize(size);
  ring_ = std::move(ring);
  head_ = 0;
  slots_.assign(SlotsFor(size), 0);
  for (size_t k = 0; k < count_; k++) Insert(ring_[k].hash);
}

bool ReplayCache::FirstSeen(const NodeRequest& request, base::MonoTime now) {
  const uint64_t hash = RequestHash(request);
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.FirstSeen(hash, now);
}

size_t ReplayCache::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.size();
}

size_t ReplayCache::StorageBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.StorageBytes();
}

}  // namespace speedup_node
