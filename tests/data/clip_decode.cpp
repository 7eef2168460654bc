// Decodes the clips of the pronunciation pack, each on its own, with one libmpg123 decoder per
// worker thread: the data check's full decode in one process instead of one decoder process per
// clip. Clips with the same bytes are decoded once.
//
//   clip-decode <pack> <workers> [--bare]      stdin: one "<offset> <length>" line per clip
//
// Prints one line "<n> <problem>" for every distinct clip that does not decode on its own (n: the
// 0-based input line of its first copy), then "decoded <distinct> distinct clips of <clips>,
// <frames> frames, <samples> samples". --bare takes the clips as distinct and only decodes and
// counts (the reference pass of the benchmark). Exit 0 when the run was made, whatever the clips;
// 2 when it could not be.
#include <fcntl.h>
#include <mpg123.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// A clip that decodes this short has lost its speech (a thousand samples is 1/16 s at 16 kHz).
constexpr std::uint64_t min_samples = 1000;
// The decoder's priority below the checks that run beside it (see main).
constexpr int background_nice = 10;

struct clip_range {
  std::uint64_t offset;
  std::uint64_t length;
};

struct clip_result {
  std::string problem;  // empty when the clip decodes on its own
  std::uint64_t frames = 0;
  std::uint64_t samples = 0;
};

struct handle_deleter {
  void operator()(mpg123_handle* h) const { mpg123_delete(h); }
};
using decoder = std::unique_ptr<mpg123_handle, handle_deleter>;

decoder make_decoder() {
  int err = MPG123_OK;
  decoder d(mpg123_new(nullptr, &err));
  if (!d) return d;
  // No resync: junk between frames is a fault, not something to skip. No gapless trimming: every
  // frame's samples come out, so the sample count can be held against the frame count.
  mpg123_param(d.get(), MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_NO_RESYNC, 0);
  mpg123_param(d.get(), MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
  return d;
}

// Layer III frames may take part of their data from the frames before them (the bit reservoir).
// The decoder quietly plays silence when that data lies before the clip, so the reach is checked
// here: how far back a frame reaches, and how much data it leaves for the frames after it.
struct reservoir_use {
  std::uint64_t reach;
  std::uint64_t main_data;
};

reservoir_use reservoir(const unsigned char* frame, const mpg123_frameinfo2& info) {
  if (info.layer != 3) return {0, 0};
  const bool mono = info.mode == MPG123_M_MONO;
  const bool mpeg1 = info.version == MPG123_1_0;
  const std::size_t side = 4 + ((info.flags & MPG123_CRC) ? 2 : 0);
  const std::uint64_t side_info = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  if (static_cast<std::uint64_t>(info.framesize) < side + side_info) return {0, 0};
  const std::uint64_t reach = mpeg1 ? (frame[side] << 1 | frame[side + 1] >> 7) : frame[side];
  return {reach, static_cast<std::uint64_t>(info.framesize) - side - side_info};
}

// The next frame out of the fed clip: MPG123_OK with the bytes of its samples, or what stopped the
// decoder (MPG123_NEED_MORE at the clip's end).
int next_frame(mpg123_handle* d, std::size_t& bytes) {
  off_t num = 0;
  unsigned char* audio = nullptr;
  int rc = MPG123_OK;
  do rc = mpg123_decode_frame(d, &num, &audio, &bytes);
  while (rc == MPG123_NEW_FORMAT);
  return rc;
}

// Opening a feed resets the decoder's stream state, reservoir included, so every clip is decoded
// as if it were the only one.
clip_result decode(mpg123_handle* d, const unsigned char* data, std::size_t length) {
  clip_result r;
  if (mpg123_open_feed(d) != MPG123_OK || mpg123_feed(d, data, length) != MPG123_OK) {
    r.problem = std::string("decoder would not take the clip: ") + mpg123_strerror(d);
    mpg123_close(d);
    return r;
  }
  std::uint64_t frame_start = 0, reservoir_left = 0, samples_per_frame = 0;
  int channels = 0, encoding = 0;
  long rate = 0;
  for (;;) {
    std::size_t bytes = 0;
    const int rc = next_frame(d, bytes);
    if (rc == MPG123_NEED_MORE) break;
    if (rc != MPG123_OK) {
      r.problem =
          "decoder error after frame " + std::to_string(r.frames) + ": " + mpg123_strerror(d);
      break;
    }
    // A feed opened again on the same decoder announces no new format when it stays the same.
    if (channels == 0 && mpg123_getformat(d, &rate, &channels, &encoding) != MPG123_OK) {
      r.problem = std::string("no output format: ") + mpg123_strerror(d);
      break;
    }
    mpg123_frameinfo2 info{};
    mpg123_info2(d, &info);
    const auto size = static_cast<std::uint64_t>(info.framesize);
    if (frame_start + size > length) {
      r.problem = "frame " + std::to_string(r.frames) + " runs past the clip's end";
      break;
    }
    const reservoir_use use = reservoir(data + frame_start, info);
    if (use.reach > reservoir_left) {
      r.problem = "frame " + std::to_string(r.frames) + " takes data from before the clip";
      break;
    }
    reservoir_left += use.main_data;
    frame_start += size;
    samples_per_frame = static_cast<std::uint64_t>(mpg123_spf(d));
    ++r.frames;
    r.samples += bytes / static_cast<std::size_t>(std::max(1, channels * mpg123_encsize(encoding)));
  }
  mpg123_close(d);
  if (!r.problem.empty()) return r;
  if (r.frames == 0) {
    r.problem = "no frame decoded";
  } else if (frame_start != length) {
    r.problem = "decoded frames cover " + std::to_string(frame_start) + " of " +
                std::to_string(length) + " bytes";
  } else if (r.samples != r.frames * samples_per_frame) {
    r.problem = std::to_string(r.frames) + " frames gave " + std::to_string(r.samples) + " samples";
  } else if (r.samples < min_samples) {
    r.problem = "only " + std::to_string(r.samples) + " samples";
  }
  return r;
}

// The reference: the same decoder fed the same way, with nothing checked.
clip_result decode_bare(mpg123_handle* d, const unsigned char* data, std::size_t length) {
  clip_result r;
  mpg123_open_feed(d);
  mpg123_feed(d, data, length);
  for (std::size_t bytes = 0; next_frame(d, bytes) == MPG123_OK;) {
    ++r.frames;
    r.samples += bytes / 2;
  }
  mpg123_close(d);
  return r;
}

// The pack, mapped read-only: the workers touch only the clips they decode.
class mapped_pack {
 public:
  explicit mapped_pack(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      size_ = static_cast<std::size_t>(st.st_size);
      void* p = size_ ? ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
      ok_ = p != MAP_FAILED;
      if (ok_) data_ = static_cast<const unsigned char*>(p);
    }
    ::close(fd);
  }
  mapped_pack(const mapped_pack&) = delete;
  mapped_pack& operator=(const mapped_pack&) = delete;
  ~mapped_pack() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  bool ok() const { return ok_; }  // an empty pack maps nothing and is still a pack
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

bool read_ranges(std::istream& in, std::uint64_t pack_size, std::vector<clip_range>& out) {
  clip_range c{};
  while (in >> c.offset >> c.length) {
    if (c.offset > pack_size || c.length > pack_size - c.offset) return false;
    out.push_back(c);
  }
  return in.eof();
}

// The input lines whose bytes no earlier line has: exact comparison, with a hash to find the
// candidates.
std::vector<std::size_t> first_copies(const unsigned char* pack,
                                      const std::vector<clip_range>& clips) {
  const auto bytes = [&](std::size_t i) {
    return std::string_view(reinterpret_cast<const char*>(pack) + clips[i].offset, clips[i].length);
  };
  std::unordered_multimap<std::size_t, std::size_t> by_hash;
  by_hash.reserve(clips.size());
  std::vector<std::size_t> firsts;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const std::string_view b = bytes(i);
    const std::size_t h = std::hash<std::string_view>{}(b);
    const auto [lo, hi] = by_hash.equal_range(h);
    if (std::any_of(lo, hi, [&](const auto& e) { return bytes(e.second) == b; })) continue;
    by_hash.emplace(h, i);
    firsts.push_back(i);
  }
  return firsts;
}

}  // namespace

int main(int argc, char** argv) {
  const bool bare = argc == 4 && std::strcmp(argv[3], "--bare") == 0;
  if (argc != 3 && !bare) {
    std::cerr
        << "usage: clip-decode <pack> <workers> [--bare]  (stdin: <offset> <length> per line)\n";
    return 2;
  }
  const mapped_pack pack(argv[1]);
  if (!pack.ok()) {
    std::cerr << "clip-decode: cannot read " << argv[1] << "\n";
    return 2;
  }
  std::vector<clip_range> clips;
  if (!read_ranges(std::cin, pack.size(), clips)) {
    std::cerr << "clip-decode: stdin is not one in-range \"<offset> <length>\" per line\n";
    return 2;
  }
  // The checks beside the decoder are one thread each and finish last when they have to share
  // their cores: the decoder takes what they leave. Set before the workers start, so they inherit
  // it.
  setpriority(PRIO_PROCESS, 0, background_nice);
  if (mpg123_init() != MPG123_OK) {
    std::cerr << "clip-decode: libmpg123 would not start\n";
    return 2;
  }

  std::vector<std::size_t> todo;
  if (bare) {
    todo.resize(clips.size());
    for (std::size_t i = 0; i < todo.size(); ++i) todo[i] = i;
  } else {
    todo = first_copies(pack.data(), clips);
  }

  const auto run = bare ? decode_bare : decode;
  const auto workers = std::min<std::size_t>(std::clamp(std::atoi(argv[2]), 1, 256),
                                             std::max<std::size_t>(1, todo.size()));
  std::vector<clip_result> results(todo.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      const decoder d = make_decoder();
      if (!d) return;  // the other workers take its share
      for (std::size_t k; (k = next++) < todo.size();) {
        const clip_range& c = clips[todo[k]];
        results[k] = run(d.get(), pack.data() + c.offset, c.length);
      }
    });
  }
  for (auto& t : threads) t.join();
  if (next.load() < todo.size()) {
    std::cerr << "clip-decode: no decoder could be made\n";
    return 2;
  }

  std::uint64_t frames = 0, samples = 0;
  for (std::size_t k = 0; k < results.size(); ++k) {
    if (!results[k].problem.empty()) std::printf("%zu %s\n", todo[k], results[k].problem.c_str());
    frames += results[k].frames;
    samples += results[k].samples;
  }
  std::printf("decoded %zu distinct clips of %zu, %llu frames, %llu samples\n", todo.size(),
              clips.size(), static_cast<unsigned long long>(frames),
              static_cast<unsigned long long>(samples));
  return 0;
}
