// A RIFF/WAVE file of 8000 Hz telephone codes as they arrive in RTP (G.711
// A-law or µ-law, or GSM 06.10 frames), so that ordinary audio tools can play
// a call recording. The header is written when the file is opened, with room
// for its sizes, rewritten with them after every second of audio written and
// once more when the file is closed. All numbers in the file are
// little-endian.
//
// Threads: not safe for concurrent use; the owner serialises the calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/file_handler.h"

namespace k2v::audio::wav {

// WAVE format codes of the codecs a call can carry.
inline constexpr uint16_t kFormatALaw = 6;
inline constexpr uint16_t kFormatMuLaw = 7;
inline constexpr uint16_t kFormatGsm610 = 49;

struct RIFFHeader {
  char Id[4] = {'R', 'I', 'F', 'F'};
  uint32_t Size = 0;  // file length - 8
  char RiffType[4] = {'W', 'A', 'V', 'E'};
};

struct FormatChunk {
  char Id[4] = {'f', 'm', 't', ' '};
  uint32_t Size = 0;  // chunk length - 8, recomputed when serialised
  uint16_t CompressionCode = 0;
  uint16_t NumberOfChannels = 0;
  uint32_t SampleRate = 0;
  uint32_t AverageBytesSec = 0;
  uint16_t BlockAlign = 0;
  uint16_t BitsPerSample = 0;
  std::vector<uint16_t> ExtraFormatBytes;
};

struct FactChunk {
  char Id[4] = {'f', 'a', 'c', 't'};
  uint32_t Size = 0;  // 4 x entries, recomputed when serialised
  std::vector<uint32_t> FormatDependentData;
};

struct DataChunk {
  char Id[4] = {'d', 'a', 't', 'a'};
  uint32_t Size = 0;  // data bytes
};

class WAVFile final : public FileHandler {
 public:
  static std::unique_ptr<WAVFile> New() { return std::make_unique<WAVFile>(); }
  WAVFile() = default;
  // Closes a file still open (its header is patched); the error goes nowhere.
  ~WAVFile() override;
  WAVFile(const WAVFile&) = delete;
  WAVFile& operator=(const WAVFile&) = delete;

  // The six format fields, in this order.
  void Set(uint16_t compression_code, uint16_t channels, uint32_t sample_rate, uint16_t bits_per_sample,
           uint16_t block_align, uint32_t average_bytes_sec);
  // The format of 8000 Hz telephone audio with `code`: GSM 06.10 (49) with
  // its extra words and fact entry (the sample count, set with the sizes),
  // any other code as 8-bit samples.
  void SetTypeChannels(uint16_t code, uint16_t channels);
  // True for the G.711 codes (6 and 7) only.
  static bool HandleCompression(uint16_t code);

  // Creates `path` (0666 less the umask), which must not exist yet (a
  // symbolic link there counts as existing and is not followed), and writes
  // the header with its sizes (and sample count) still 0. The format must be
  // final by then: the header's length is reserved here. False (and closed)
  // on failure, errno telling why (EEXIST: the name is taken).
  bool OpenWrite(const std::string& path);
  // Appends data. Data that would take the file past what the header's
  // 32-bit sizes can state are refused whole: a count of 0 and
  // std::errc::file_too_large, the file staying valid. Once the data have
  // grown by a second of audio (AverageBytesSec) since the header last
  // stated them, the sizes are rewritten, so that the file stays readable
  // if it is never closed.
  FileResult Write(std::span<const uint8_t> data) override;
  FileResult Read(std::span<uint8_t> buffer) override;
  FileResult Reset() override;
  // Sets the data size and the RIFF size that goes with it, and for GSM the
  // fact chunk's count of the samples in the whole blocks of that data.
  void SetSize(uint32_t data_size);
  // The serialised header: RIFF, fmt, fact (only with entries), data.
  std::vector<uint8_t> Buffer();
  // Writes the final sizes into the header (also for a file without data)
  // and a pad byte after an odd-sized data chunk, then closes the file.
  // invalid_argument when no file was open.
  std::error_code Close() override;
  bool IsOpen() const override { return is_open; }

  // Data bytes written through Write since the open.
  uint32_t DataLength() const { return data_length; }
  // How many opens succeeded on this object.
  uint16_t Index() const { return index; }
  // The most data bytes one file can hold: its sizes, pad byte included,
  // must fit the header's 32-bit fields. Lowered by tests to reach it.
  void SetDataLimit(uint64_t limit) { data_limit = limit; }
  uint64_t DataLimit() const;

  struct RIFFHeader RIFFHeader;
  struct FormatChunk FormatChunk;
  struct FactChunk FactChunk;
  struct DataChunk DataChunk;

 private:
  // Writes the sizes of the data so far into the header, and the pad byte
  // an odd data chunk needs.
  std::error_code WriteSizes();

  bool is_open = false;
  uint32_t data_length = 0;
  uint32_t sizes_length = 0;  // the data size the header in the file states
  int file_handle = -1;
  uint16_t index = 0;
  uint64_t data_limit = UINT64_MAX;  // lowered by SetDataLimit
};

}  // namespace k2v::audio::wav
