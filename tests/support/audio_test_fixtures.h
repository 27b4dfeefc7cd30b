#pragma once
// Audio fixtures made at test time: speech from espeak-ng converted by sox, and the outside tools
// (oggz-validate, opusinfo, opusdec) used as oracles. Tests skip when a tool is missing.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace voxella::core::testing {

// PATH's list separator: ';' where paths use drive letters and backslashes, ':' elsewhere.
inline constexpr char kPathListSeparator = std::filesystem::path::preferred_separator == '\\' ? ';' : ':';

inline bool is_executable_file(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  return (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
         fs::perms::none;
}

inline bool have_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, kPathListSeparator)) {
    if (dir.empty()) continue;
    if (is_executable_file(std::filesystem::path(dir) / name)) return true;
    if (is_executable_file(std::filesystem::path(dir) / (name + ".exe"))) return true;
  }
  return false;
}

// The first of `tools` that is missing, or empty when all are there.
inline std::string missing_tool(std::initializer_list<const char*> tools) {
  for (const char* t : tools) {
    if (!have_tool(t)) return t;
  }
  return {};
}

class TempDir : public test_support::TempFolder {
 public:
  TempDir() : TempFolder("voxella-audio-") {}
};

struct CommandOutput {
  int status = -1;
  std::string text;  // stdout and stderr together
};

// Runs a shell command built by the test from its own temp paths.
inline CommandOutput run_command(const std::string& command) {
  CommandOutput out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
  out.status = ::pclose(pipe);
  return out;
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<float> read_f32_raw(const std::string& path) {
  const std::vector<std::uint8_t> bytes = read_bytes(path);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

inline std::vector<std::int16_t> read_s16_raw(const std::string& path) {
  const std::vector<std::uint8_t> bytes = read_bytes(path);
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  return samples;
}

inline constexpr const char* kSpeechText = "Voice input turns speech into text for any window.";

// Speaks `kSpeechText` into `dir`/speech.wav (espeak-ng's own rate, mono s16); false on failure.
inline bool make_speech_wav(const TempDir& dir, std::string& wav_path) {
  wav_path = dir.file("speech.wav");
  return run_command("espeak-ng -w '" + wav_path + "' '" + kSpeechText + "'").status == 0;
}

// Converts with sox: `format_args` for the output (e.g. "-r 48000 -c 1 -e floating-point -b 32 -t raw").
inline bool sox_convert(const std::string& in, const std::string& out, const std::string& format_args,
                        const std::string& effects = "") {
  return run_command("sox '" + in + "' " + format_args + " '" + out + "' " + effects).status == 0;
}

}  // namespace voxella::core::testing
