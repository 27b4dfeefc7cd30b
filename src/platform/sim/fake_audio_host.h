#pragma once
// The simulated desktop's audio host: capture devices of any channel count, rate and format
// (including one the program refuses), fed by silence, a tone, a WAV file or raw sample bytes,
// behind the same port as the real host, so the whole capture path runs in tests.
//
// How it differs from a real host: each played stream has a thread of its own that delivers one
// block per period (10 ms unless the stream asks for a buffer size or the host is told another
// period), paced by base::Clock, so a frozen clock delivers exactly the blocks of the time it is
// advanced by. A finite feed (WAV, bytes) ends the deliveries when it runs out. Fault switches
// make each operation fail with a given text, and count what is open.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/runtime/clock.h"
#include "platform/os/audio_host_port.h"

namespace voxella::platform::sim {

// The id texts of this host's devices begin with this; only such texts parse as device ids.
inline constexpr std::string_view kFakeIdPrefix = "fake:";

// What a fake device plays. Sample values are interleaved frames of the device's channel count.
class FakeFeed {
 public:
  // Zeros forever.
  static FakeFeed silence();
  // A sine of `frequency_hz` and `amplitude` (0..1) on every channel, forever.
  static FakeFeed tone(double frequency_hz, double amplitude);
  // Interleaved f32 samples, played once; the device converts them to its format.
  static FakeFeed samples(std::vector<float> interleaved);
  // Samples already in the device's format, little-endian, played once as they are.
  static FakeFeed raw_bytes(std::vector<std::uint8_t> bytes);
  // A 16-bit PCM or 32-bit float WAV file, played once; a mono file is copied to every channel.
  static base::Result<FakeFeed> wav_file(const std::filesystem::path& path);

  enum class Kind { Silence, Tone, Samples, Bytes };
  Kind kind() const { return kind_; }

 private:
  friend class FakeStreamFeeder;
  Kind kind_ = Kind::Silence;
  double frequency_hz_ = 0;
  double amplitude_ = 0;
  std::vector<float> samples_;
  std::uint16_t source_channels_ = 0;  // 0: as many as the device has
  std::vector<std::uint8_t> bytes_;
};

// One device and its fault switches. Error texts are what the port reports.
struct FakeDeviceSetup {
  std::string id;  // the whole id text; "fake:" + name when empty
  std::string name;
  std::optional<std::string> manufacturer;
  std::optional<os::DeviceKind> kind;
  std::optional<os::DeviceConnection> connection;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate_hz = 48000;
  os::SampleFormat format = os::SampleFormat::F32;
  FakeFeed feed = FakeFeed::silence();

  std::optional<std::string> id_error;
  std::optional<std::string> description_error;
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // After this many blocks a warning goes to the error callback; the data goes on.
  std::optional<std::uint64_t> warning_after_blocks;
  // After this many blocks the device is lost: the error callback, then no more data.
  std::optional<std::uint64_t> lost_after_blocks;
  std::string stream_error_text = "The requested device is no longer available.";
  // Played once by the next stream of this device that starts, then silence (set by play_next).
  std::optional<FakeFeed> next_feed;
  // That feed once a stream has started it, and when: it is in the air until it has played out,
  // so any stream of the device started meanwhile hears it from where it has got to.
  std::shared_ptr<const FakeFeed> airing;
  base::Clock::time_point airing_since{};
  // Destroying a stream of this device waits until `release_teardowns`.
  bool blocking_teardown = false;
  // Once a stream has been built, the device reports this rate instead.
  std::optional<std::uint32_t> rate_after_open;
};

class FakeAudioHost final : public os::AudioHostPort {
 public:
  FakeAudioHost();
  ~FakeAudioHost() override;
  FakeAudioHost(const FakeAudioHost&) = delete;
  FakeAudioHost& operator=(const FakeAudioHost&) = delete;

  // Adds a device at the end of the list; the first device added becomes the default.
  void add_device(FakeDeviceSetup setup);
  // Takes a device out of the list (unplugged); its open streams keep running.
  void remove_device(std::string_view id);
  void set_default_device(std::optional<std::string> id);
  void set_enumeration_error(std::optional<std::string> text);
  // The period of a block for streams that ask for no buffer size.
  void set_block_period(std::chrono::milliseconds period);
  void release_teardowns();
  // The next stream of device `id` that starts plays `feed` once and then silence, as a user who
  // speaks one sentence into a microphone that stays open. Like a voice in the room, it goes on
  // while no stream listens: a stream of the device started before it has played out (a reopened
  // one) hears the rest of it; streams started later play the device's feed.
  // False when no such device is listed.
  bool play_next(std::string_view id, FakeFeed feed);

  // Streams built and not yet destroyed; of those, how many play.
  std::size_t open_streams() const;
  std::size_t playing_streams() const;
  std::size_t streams_built() const;
  // Blocks handed to data callbacks by every stream so far (each returned before counting).
  std::uint64_t blocks_delivered() const;
  // Stream destructors waiting on a blocking teardown.
  std::size_t teardowns_waiting() const;

  std::unique_ptr<os::AudioDevice> default_input_device() override;
  base::Result<std::vector<std::unique_ptr<os::AudioDevice>>> input_devices() override;
  base::Result<std::string> parse_device_id(std::string_view text) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace voxella::platform::sim
