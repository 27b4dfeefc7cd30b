/*
 * Simulates audio input devices in memory, each with a sound feed and settings that make its calls
 * fail. Device handles and streams share one State behind one mutex. A handle builds a stream from
 * a snapshot of the device's setup, and play() starts a thread that waits on the project clock,
 * turns the feed into device-format bytes and passes each block to the typed data callback.
 * Handles and streams co-own that state, so they outlive the host object and a device's removal.
 * The host mutex is not held while a callback runs or while a stream joins its thread.
 */
#include "platform/sim/fake_audio_host.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <thread>
#include <utility>

#include "base/runtime/clock.h"

namespace voxella::platform::sim {
namespace {

constexpr auto kDefaultBlockPeriod = std::chrono::milliseconds{10};
// A frozen clock moves only when a test advances it; the stream thread looks that often.
constexpr auto kFrozenPoll = std::chrono::milliseconds{1};
constexpr std::uint16_t kWavPcm = 1;
constexpr std::uint16_t kWavFloat = 3;
// With this tag the real sample format is the first field of the sub-format that follows in the
// same chunk, so wav_file() reads it again from there.
constexpr std::uint16_t kWavExtensible = 0xFFFE;
// Full scale maps symmetrically: 1.0 becomes 32767 and -1.0 becomes -32767, so -32768 is not
// produced.
constexpr double kI16Max = 32767.0;
// Unsigned 16-bit samples are centred here, so silence is 32768 and the written range is 1 to
// 65535.
constexpr int kU16Offset = 32768;

constexpr std::string_view kFormatMismatchError = "The requested stream configuration is not supported by the device.";
constexpr std::string_view kNotAnIdError = "not a device id of this host";
constexpr std::string_view kWavUnreadable = "cannot read the WAV file {}";
constexpr std::string_view kWavUnsupported = "unsupported WAV format in {}";

// WAV fields are little-endian; building them byte by byte works at any alignment and on any host
// byte order.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Bytes per sample of one channel. Formats not listed, F32 among them, count as four bytes.
std::size_t sample_bytes(os::SampleFormat format) {
  switch (format) {
    case os::SampleFormat::I8:
    case os::SampleFormat::U8:
      return 1;
    case os::SampleFormat::I16:
    case os::SampleFormat::U16:
      return 2;
    case os::SampleFormat::I64:
    case os::SampleFormat::U64:
    case os::SampleFormat::F64:
      return 8;
    default:
      return 4;
  }
}

// The position in os::DataCallback of the alternative that takes this format; deliver() relies on
// the same numbering. Other formats give variant_npos, which matches no callback, so a stream for
// them is refused.
std::size_t callback_index(os::SampleFormat format) {
  switch (format) {
    case os::SampleFormat::F32:
      return 0;
    case os::SampleFormat::I16:
      return 1;
    case os::SampleFormat::U16:
      return 2;
    default:
      return std::variant_npos;
  }
}

}  // namespace

FakeFeed FakeFeed::silence() { return FakeFeed{}; }

FakeFeed FakeFeed::tone(double frequency_hz, double amplitude) {
  FakeFeed feed;
  feed.kind_ = Kind::Tone;
  feed.frequency_hz_ = frequency_hz;
  feed.amplitude_ = amplitude;
  return feed;
}

// The samples are taken to be in the device's own channel layout, since source_channels_ is not
// set here; wav_file() sets it.
FakeFeed FakeFeed::samples(std::vector<float> interleaved) {
  FakeFeed feed;
  feed.kind_ = Kind::Samples;
  feed.samples_ = std::move(interleaved);
  return feed;
}

// The bytes go to the callback unconverted, so they must already be in the device's sample format
// and channel count.
FakeFeed FakeFeed::raw_bytes(std::vector<std::uint8_t> bytes) {
  FakeFeed feed;
  feed.kind_ = Kind::Bytes;
  feed.bytes_ = std::move(bytes);
  return feed;
}

// Walks the RIFF chunks and converts 16-bit PCM or 32-bit float data to floats. The file's sample
// rate is not read: frames play at the device's rate, so a 48000 Hz file on a 16000 Hz device
// lasts three times as long.
base::Result<FakeFeed> FakeFeed::wav_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) return base::Errf(kWavUnreadable, path.string());
  // The 12-byte header is the RIFF tag, a size that is ignored, and the WAVE tag. An empty file
  // also ends here.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return base::Errf(kWavUnreadable, path.string());
  }
  std::uint16_t format = 0, channels = 0, bits = 0;
  const std::uint8_t* data = nullptr;
  std::size_t data_size = 0;
  // Each chunk is a four-byte tag and a four-byte size, then the body. Chunks other than the
  // format and data ones are stepped over.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = le32(bytes.data() + at + 4);
    const std::uint8_t* body = bytes.data() + at + 8;
    // A chunk that claims more than the file holds is cut to what is there, so a truncated
    // recording still yields its samples.
    const std::size_t available = std::min<std::size_t>(size, bytes.size() - at - 8);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && available >= 16) {
      format = le16(body);
      channels = le16(body + 2);
      bits = le16(body + 14);
      if (format == kWavExtensible && available >= 26) format = le16(body + 24);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      data = body;
      data_size = available;
    }
    // RIFF pads odd-sized chunks to an even length: a 5-byte body advances by 8 + 5 + 1 = 14
    // bytes.
    at += 8 + size + (size & 1);
  }
  const bool pcm16 = format == kWavPcm && bits == 16;
  const bool float32 = format == kWavFloat && bits == 32;
  if (data == nullptr || channels == 0 || (!pcm16 && !float32)) return base::Errf(kWavUnsupported, path.string());
  FakeFeed feed;
  feed.kind_ = Kind::Samples;
  // Keeps the file's own channel count so the feeder can spread or drop channels to suit the
  // device.
  feed.source_channels_ = channels;
  const std::size_t width = pcm16 ? 2 : 4;
  feed.samples_.reserve(data_size / width);
  for (std::size_t i = 0; i + width <= data_size; i += width) {
    if (pcm16) {
      // Dividing by 32768 keeps the whole range within [-1, 1): -32768 becomes -1.0 and 16384
      // becomes 0.5.
      feed.samples_.push_back(static_cast<float>(static_cast<std::int16_t>(le16(data + i))) / 32768.0f);
    } else {
      const std::uint32_t raw = le32(data + i);
      float value = 0;
      // Reinterprets the bits as a float; a cast would convert the integer's numeric value
      // instead.
      std::memcpy(&value, &raw, sizeof value);
      feed.samples_.push_back(value);
    }
  }
  return feed;
}

// Turns a feed into device-format interleaved sample bytes, block by block.
class FakeStreamFeeder {
 public:
  // Keeps a reference to the feed, which must outlive the feeder. Zero channels are raised to one
  // so that frame sizes are never zero.
  FakeStreamFeeder(const FakeFeed& feed, std::uint16_t channels, std::uint32_t rate, os::SampleFormat format)
      : feed_(feed), channels_(std::max<std::uint16_t>(channels, 1)), rate_(rate), format_(format) {}

  // Frames a finite feed holds for a device of `channels` and `format`; none for an endless one.
  static std::optional<std::size_t> length(const FakeFeed& feed, std::uint16_t channels, os::SampleFormat format) {
    channels = std::max<std::uint16_t>(channels, 1);
    switch (feed.kind()) {
      case FakeFeed::Kind::Samples:
        // A source channel count of zero means the samples use the device's layout. For example,
        // 960 samples from a stereo file are 480 frames, whatever the device's channel count.
        return feed.samples_.size() / (feed.source_channels_ == 0 ? channels : feed.source_channels_);
      case FakeFeed::Kind::Bytes:
        // Trailing bytes that do not fill a whole frame are not counted: 1003 bytes of stereo I16
        // give 250 frames.
        return feed.bytes_.size() / (channels * sample_bytes(format));
      default:
        return std::nullopt;
    }
  }

  // Starts the feed `frames` in, as if that much had already been played.
  void skip(std::size_t frames) { position_ = frames; }

  // Fills `out` with up to `frames` frames; returns the frames written (fewer at the feed's end).
  std::size_t fill(std::vector<std::uint8_t>& out, std::size_t frames) {
    const std::size_t frame_bytes = channels_ * sample_bytes(format_);
    out.assign(frames * frame_bytes, 0);
    switch (feed_.kind()) {
      case FakeFeed::Kind::Silence:
        // The zero bytes already written are silence for signed and float formats, but for U16
        // they would be the lowest value, so the midpoint is written instead.
        if (format_ == os::SampleFormat::U16) fill_values(out, frames, [](std::size_t, std::uint16_t) { return 0.0f; });
        return frames;
      case FakeFeed::Kind::Tone:
        fill_values(out, frames, [this](std::size_t frame, std::uint16_t) {
          // Time is counted from the feed's start, not the block's, so the sine continues without
          // a jump across blocks and after skip().
          const double t = static_cast<double>(position_ + frame) / rate_;
          return static_cast<float>(feed_.amplitude_ * std::sin(2.0 * std::numbers::pi * feed_.frequency_hz_ * t));
        });
        position_ += frames;
        return frames;
      case FakeFeed::Kind::Samples: {
        const std::uint16_t source = feed_.source_channels_ == 0 ? channels_ : feed_.source_channels_;
        const std::size_t total = feed_.samples_.size() / source;
        // The inner min keeps the unsigned subtraction from wrapping when the position is at or
        // past the end. With 500 frames in total and position 480, a request for 160 takes 20.
        const std::size_t take = std::min(frames, total - std::min(total, position_));
        // The buffer shrinks to the frames really written; run() appends the silent remainder at
        // its end and depends on this.
        out.resize(take * frame_bytes);
        fill_values(out, take, [&](std::size_t frame, std::uint16_t channel) {
          // Source channels repeat when the device has more: mono goes to both sides of a stereo
          // device. When it has fewer, the extra ones are dropped, so a mono device hears only the
          // first channel of a stereo file.
          const std::uint16_t from = source == channels_ ? channel : static_cast<std::uint16_t>(channel % source);
          return feed_.samples_[(position_ + frame) * source + from];
        });
        position_ += take;
        return take;
      }
      case FakeFeed::Kind::Bytes: {
        const std::size_t offset = position_ * frame_bytes;
        const std::size_t left = feed_.bytes_.size() - std::min(feed_.bytes_.size(), offset);
        // Only whole frames are taken, so a partial one at the end is left unplayed.
        const std::size_t take = std::min(frames, left / frame_bytes);
        out.assign(feed_.bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                   feed_.bytes_.begin() + static_cast<std::ptrdiff_t>(offset + take * frame_bytes));
        position_ += take;
        return take;
      }
    }
    return 0;
  }

 private:
  template <class Value>
  void fill_values(std::vector<std::uint8_t>& out, std::size_t frames, Value value) {
    const std::size_t width = sample_bytes(format_);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::uint16_t c = 0; c < channels_; ++c) {
        // Clamping comes before the integer conversion, so a feed louder than full scale flattens
        // at the limit instead of wrapping round.
        const double x = std::clamp(static_cast<double>(value(f, c)), -1.0, 1.0);
        std::uint8_t* at = out.data() + (f * channels_ + c) * width;
        if (format_ == os::SampleFormat::F32) {
          const float v = static_cast<float>(x);
          std::memcpy(at, &v, sizeof v);
        } else if (format_ == os::SampleFormat::I16 || format_ == os::SampleFormat::U16) {
          int v = static_cast<int>(std::lround(x * kI16Max));
          if (format_ == os::SampleFormat::U16) v += kU16Offset;
          const auto bits = static_cast<std::uint16_t>(v);
          at[0] = static_cast<std::uint8_t>(bits & 0xFF);
          at[1] = static_cast<std::uint8_t>(bits >> 8);
        }
        // Other formats never reach a data callback: a stream cannot be built for them.
      }
    }
  }

  const FakeFeed& feed_;
  const std::uint16_t channels_;
  const std::uint32_t rate_;
  const os::SampleFormat format_;
  std::size_t position_ = 0;
};

// What the host, its devices and its streams share. The mutex guards every field here and the
// contents of the listed device setups.
struct FakeAudioHost::State {
  mutable std::mutex mutex;
  std::condition_variable teardown_released;
  std::vector<std::shared_ptr<FakeDeviceSetup>> devices;
  // May name a device that is not in the list; default_input_device() then reports none.
  std::optional<std::string> default_id;
  // Set once a default was chosen explicitly, even as none, so that add_device() stops picking one
  // by itself.
  bool default_chosen = false;
  std::optional<std::string> enumeration_error;
  std::chrono::milliseconds block_period = kDefaultBlockPeriod;
  // Counts releases. A blocked teardown waits for it to differ from the value it saw on arrival,
  // so an earlier release does not let it through.
  std::uint64_t teardown_generation = 0;
  std::size_t open_streams = 0;
  std::size_t playing_streams = 0;
  std::size_t streams_built = 0;
  std::size_t teardowns_waiting = 0;
  std::uint64_t blocks_delivered = 0;

  std::shared_ptr<FakeDeviceSetup> find(std::string_view id) const {
    for (const auto& device : devices) {
      if (device->id == id) return device;
    }
    return nullptr;
  }
};

namespace {

// One capture stream and its thread. Two mutexes are in play: the host's for shared state and
// playing_, and its own for stopping_ and the wake-up.
class FakeStream final : public os::InputStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioHost::State> host, std::shared_ptr<FakeDeviceSetup> device,
             FakeDeviceSetup snapshot, std::size_t frames, os::DataCallback data, os::ErrorCallback error)
      : host_(std::move(host)),
        device_(std::move(device)),
        setup_(std::move(snapshot)),
        frames_(frames),
        data_(std::move(data)),
        error_(std::move(error)) {}

  // Must not run on the stream's own thread, as from inside a callback, because it joins that
  // thread. With a blocking teardown, blocks keep arriving until the release, since stopping_ is
  // set only afterwards.
  ~FakeStream() override {
    {
      std::unique_lock lock(host_->mutex);
      if (setup_.blocking_teardown) {
        const std::uint64_t generation = host_->teardown_generation;
        ++host_->teardowns_waiting;
        host_->teardown_released.wait(lock, [&] { return host_->teardown_generation != generation; });
        --host_->teardowns_waiting;
      }
    }
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // The host mutex must be free here: the thread takes it after each block to count it, and
    // holding it across the join would deadlock.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(host_->mutex);
    --host_->open_streams;
    if (playing_) --host_->playing_streams;
  }

  // A second call succeeds and changes nothing. The feed is chosen before the thread starts, so
  // the thread can read once_ and once_skip_ without a lock.
  base::Result<void> play() override {
    if (setup_.play_error) return base::Err(*setup_.play_error);
    std::lock_guard host_lock(host_->mutex);
    if (playing_) return base::Ok();
    playing_ = true;
    const auto start = base::Clock::now();
    tune_in(start);
    ++host_->playing_streams;
    // Paced from the moment of play, not from when the thread gets going.
    thread_ = std::thread([this, start, period = period()] { run(start, period); });
    return base::Ok();
  }

 private:
  // The length of one block, for example 160 frames at 16000 Hz = 10 ms. A rate of zero counts as
  // 1 to avoid dividing by zero.
  base::Clock::duration period() const {
    return std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(frames_) / static_cast<double>(std::max<std::uint32_t>(setup_.sample_rate_hz, 1))));
  }

  // Under the host mutex: starts the device's loaded feed, or joins the one in the air where it has
  // got to; one that has played out is gone.
  void tune_in(base::Clock::time_point now) {
    // Reads the live device, not the snapshot, so a feed loaded after the stream was built but
    // before play still counts. Taking it out means it starts airing only once.
    if (auto loaded = std::exchange(device_->next_feed, std::nullopt)) {
      device_->airing = std::make_shared<const FakeFeed>(std::move(*loaded));
      device_->airing_since = now;
    }
    if (!device_->airing) return;
    // Frames that have gone by since the feed went on air. A stream that plays 250 ms later at
    // 16000 Hz joins at frame 4000.
    const double heard =
        std::max(0.0, std::chrono::duration<double>(now - device_->airing_since).count() * setup_.sample_rate_hz);
    const auto length = FakeStreamFeeder::length(*device_->airing, setup_.channels, setup_.format);
    // Clearing the finished feed leaves once_ empty, so this stream falls back to the device's
    // regular feed. An endless feed has no length and stays on air until another replaces it.
    if (length && heard >= static_cast<double>(*length)) {
      device_->airing.reset();
      return;
    }
    once_ = device_->airing;
    once_skip_ = static_cast<std::size_t>(heard);
  }

  // Waits until the clock reaches `due`; false when the stream is being destroyed.
  bool wait_until(base::Clock::time_point due) {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const auto now = base::Clock::now();
      // An overdue time returns at once. If the clock jumps 50 ms with a 10 ms period, five blocks
      // follow back to back and none is skipped.
      if (now >= due) return true;
      const auto step =
          base::Clock::frozen() ? std::chrono::duration_cast<base::Clock::duration>(kFrozenPoll) : due - now;
      wake_.wait_for(lock, step);
    }
    return false;
  }

  // The body of the stream thread. Each due time is the previous one plus the period, so slow
  // callbacks do not make the schedule drift.
  void run(base::Clock::time_point start, base::Clock::duration period) {
    FakeStreamFeeder feeder(once_ ? *once_ : setup_.feed, setup_.channels, setup_.sample_rate_hz, setup_.format);
    feeder.skip(once_skip_);
    const FakeFeed silent = FakeFeed::silence();
    FakeStreamFeeder after_once(silent, setup_.channels, setup_.sample_rate_hz, setup_.format);
    bool once_ended = false;
    std::vector<std::uint8_t> tail;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(frames_ * setup_.channels * sample_bytes(setup_.format));
    std::uint64_t blocks = 0;
    bool lost = false;
    for (auto due = start + period; wait_until(due); due += period) {
      // After a loss the thread only idles until the destructor stops it; the stream stays open
      // and counts as playing.
      if (lost) continue;
      // Counts delivered blocks, so 0 loses the device at the first due time. The check precedes
      // the warning, so when both name the same count only the loss is reported.
      if (setup_.lost_after_blocks && blocks >= *setup_.lost_after_blocks) {
        lost = true;
        error_(os::StreamError{os::StreamErrorKind::DeviceLost, setup_.stream_error_text});
        continue;
      }
      // A warning does not stop the stream; the block due now is still produced after it.
      if (setup_.warning_after_blocks && blocks == *setup_.warning_after_blocks) {
        error_(os::StreamError{os::StreamErrorKind::Warning, setup_.stream_error_text});
      }
      std::size_t frames = once_ended ? after_once.fill(bytes, frames_) : feeder.fill(bytes, frames_);
      if (once_ && !once_ended && frames < frames_) {
        // The one-time feed ran out inside this block: the rest of it is silence already.
        once_ended = true;
        // With 100 of 160 frames left in the feed, 60 silent frames complete the block. A feed
        // that ended exactly on a block boundary gives 0 here, and the whole block becomes
        // silence.
        after_once.fill(tail, frames_ - frames);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        frames = frames_;
      }
      if (frames == 0) continue;  // a finite feed has ended: the stream stays open, silent of calls
      deliver(bytes, frames * setup_.channels);
      ++blocks;
      {
        // Counted after the callback returns, so a test that sees the count reach N knows N
        // callbacks have finished.
        std::lock_guard host_lock(host_->mutex);
        ++host_->blocks_delivered;
      }
    }
  }

  // Picks the callback by its variant index, in the order callback_index() defines. The sample
  // count covers all channels: 160 stereo frames are 320 samples.
  void deliver(const std::vector<std::uint8_t>& bytes, std::size_t samples) {
    switch (data_.index()) {
      case 0:
        call<float>(std::get<0>(data_), bytes, samples);
        break;
      case 1:
        call<std::int16_t>(std::get<1>(data_), bytes, samples);
        break;
      case 2:
        call<std::uint16_t>(std::get<2>(data_), bytes, samples);
        break;
      default:
        break;
    }
  }

  template <class Sample, class Callback>
  void call(const Callback& callback, const std::vector<std::uint8_t>& bytes, std::size_t samples) {
    // The extra element makes up for the rounding down: three 16-bit samples are 6 bytes, 6 / 4 +
    // 1 = 2 floats, room for 8. The buffer is reused, so the span is valid only during the
    // callback.
    typed_.resize(samples * sizeof(Sample) / sizeof(float) + 1);
    std::memcpy(typed_.data(), bytes.data(), samples * sizeof(Sample));
    callback(std::span<const Sample>(reinterpret_cast<const Sample*>(typed_.data()), samples));
  }

  std::shared_ptr<FakeAudioHost::State> host_;
  std::shared_ptr<FakeDeviceSetup> device_;
  const FakeDeviceSetup setup_;  // the device as it was when the stream was built
  const std::size_t frames_;
  const os::DataCallback data_;
  const os::ErrorCallback error_;
  std::vector<float> typed_;  // aligned storage for the typed view; float alignment covers 16 bits
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool playing_ = false;  // under the host mutex
  // The device's loaded feed and how far in this stream joined it: set under the host mutex at
  // play, then read by the stream thread only.
  std::shared_ptr<const FakeFeed> once_;
  std::size_t once_skip_ = 0;
  std::thread thread_;
};

// A handle to one device. Its calls read the current setup under the host mutex, so changes made
// after the handle was obtained show up in the next call.
class FakeDevice final : public os::AudioDevice {
 public:
  FakeDevice(std::shared_ptr<FakeAudioHost::State> host, std::shared_ptr<FakeDeviceSetup> device)
      : host_(std::move(host)), device_(std::move(device)) {}

  base::Result<std::string> id() override {
    std::lock_guard lock(host_->mutex);
    if (device_->id_error) return base::Err(*device_->id_error);
    return device_->id;
  }

  base::Result<os::DeviceDescription> description() override {
    std::lock_guard lock(host_->mutex);
    if (device_->description_error) return base::Err(*device_->description_error);
    return os::DeviceDescription{device_->name, device_->manufacturer, device_->kind, device_->connection};
  }

  base::Result<os::InputConfig> default_input_config() override {
    std::lock_guard lock(host_->mutex);
    if (device_->config_error) return base::Err(*device_->config_error);
    return os::InputConfig{device_->channels, device_->sample_rate_hz, device_->format};
  }

  base::Result<std::unique_ptr<os::InputStream>> build_input_stream(const os::StreamRequest& request,
                                                                    os::DataCallback data,
                                                                    os::ErrorCallback error) override {
    std::lock_guard lock(host_->mutex);
    if (device_->build_error) return base::Err(*device_->build_error);
    // The request must equal the device's current configuration exactly; nothing is resampled or
    // remixed. After a rate change, a caller holding the old configuration is refused here.
    if (request.channels != device_->channels || request.sample_rate_hz != device_->sample_rate_hz ||
        data.index() != callback_index(device_->format)) {
      return base::Err(std::string(kFormatMismatchError));
    }
    // Without a requested size, a block lasts the host's block period, rounded down to whole
    // frames: 22050 Hz over 10 ms gives 220. A result of zero is raised to one below.
    const std::size_t frames = request.buffer_frames.value_or(
        static_cast<std::uint32_t>(device_->sample_rate_hz * host_->block_period.count() / 1000));
    // The copy is made before the rate change, so this stream keeps the old rate while the next
    // default_input_config() reports the new one. The change applies once.
    FakeDeviceSetup snapshot = *device_;
    if (device_->rate_after_open) device_->sample_rate_hz = *std::exchange(device_->rate_after_open, std::nullopt);
    // ~FakeStream() takes this count down again, whether or not the stream was ever played.
    ++host_->open_streams;
    ++host_->streams_built;
    return std::unique_ptr<os::InputStream>(std::make_unique<FakeStream>(
        host_, device_, std::move(snapshot), std::max<std::size_t>(frames, 1), std::move(data), std::move(error)));
  }

 private:
  std::shared_ptr<FakeAudioHost::State> host_;
  std::shared_ptr<FakeDeviceSetup> device_;
};

}  // namespace

FakeAudioHost::FakeAudioHost() : state_(std::make_shared<State>()) {}

FakeAudioHost::~FakeAudioHost() = default;

void FakeAudioHost::add_device(FakeDeviceSetup setup) {
  if (setup.id.empty()) setup.id = std::string(kFakeIdPrefix) + setup.name;
  std::lock_guard lock(state_->mutex);
  // Until a default is chosen explicitly, a device added to an empty list becomes the default.
  if (!state_->default_chosen && state_->devices.empty()) state_->default_id = setup.id;
  state_->devices.push_back(std::make_shared<FakeDeviceSetup>(std::move(setup)));
}

// Only the list entry goes. Open streams and handles hold their own reference and go on, and the
// default id is left alone, so adding a device with the same id makes it the default again.
void FakeAudioHost::remove_device(std::string_view id) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->devices, [&](const auto& device) { return device->id == id; });
}

void FakeAudioHost::set_default_device(std::optional<std::string> id) {
  std::lock_guard lock(state_->mutex);
  state_->default_id = std::move(id);
  state_->default_chosen = true;
}

void FakeAudioHost::set_enumeration_error(std::optional<std::string> text) {
  std::lock_guard lock(state_->mutex);
  state_->enumeration_error = std::move(text);
}

// Applies to streams built from now on that ask for no buffer size; existing streams keep their
// block length.
void FakeAudioHost::set_block_period(std::chrono::milliseconds period) {
  std::lock_guard lock(state_->mutex);
  state_->block_period = period;
}

void FakeAudioHost::release_teardowns() {
  {
    std::lock_guard lock(state_->mutex);
    // Changed under the mutex so that a teardown about to wait cannot miss it. One release frees
    // all teardowns waiting at that moment; later ones need another.
    ++state_->teardown_generation;
  }
  state_->teardown_released.notify_all();
}

// The feed starts at the next successful first play() on a stream of this device; a stream already
// playing keeps what it has. A second call before then replaces the feed, and an unknown id
// returns false.
bool FakeAudioHost::play_next(std::string_view id, FakeFeed feed) {
  std::lock_guard lock(state_->mutex);
  auto device = state_->find(id);
  if (!device) return false;
  device->next_feed = std::move(feed);
  return true;
}

std::size_t FakeAudioHost::open_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_streams;
}

// A stream counts from its first successful play() until its destructor finishes, even after its
// device was lost or its feed ran out.
std::size_t FakeAudioHost::playing_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->playing_streams;
}

std::size_t FakeAudioHost::streams_built() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams_built;
}

std::uint64_t FakeAudioHost::blocks_delivered() const {
  std::lock_guard lock(state_->mutex);
  return state_->blocks_delivered;
}

// Lets a test wait until a teardown is really blocked before calling release_teardowns(), since a
// release that comes too early does not help it.
std::size_t FakeAudioHost::teardowns_waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->teardowns_waiting;
}

// Returns null both when there is no default and when the default's device is not in the list. The
// enumeration error does not affect this call.
std::unique_ptr<os::AudioDevice> FakeAudioHost::default_input_device() {
  std::lock_guard lock(state_->mutex);
  if (!state_->default_id) return nullptr;
  auto device = state_->find(*state_->default_id);
  if (!device) return nullptr;
  return std::make_unique<FakeDevice>(state_, std::move(device));
}

base::Result<std::vector<std::unique_ptr<os::AudioDevice>>> FakeAudioHost::input_devices() {
  std::lock_guard lock(state_->mutex);
  if (state_->enumeration_error) return base::Err(*state_->enumeration_error);
  std::vector<std::unique_ptr<os::AudioDevice>> devices;
  for (const auto& device : state_->devices) devices.push_back(std::make_unique<FakeDevice>(state_, device));
  return devices;
}

// Checks only the prefix, not whether such a device exists, and returns the text whole because
// stored ids include the prefix.
base::Result<std::string> FakeAudioHost::parse_device_id(std::string_view text) {
  if (!text.starts_with(kFakeIdPrefix)) return base::Err(std::string(kNotAnIdError));
  return std::string(text);
}

}  // namespace voxella::platform::sim
