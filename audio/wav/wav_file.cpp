#include "audio/wav/wav_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "audio/file_io.h"

namespace k2v::audio::wav {

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutId(std::vector<uint8_t>& out, const char (&id)[4]) { out.insert(out.end(), id, id + 4); }

void Patch32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes all of `data` at `offset`, continuing short writes.
std::error_code WriteAt(int fd, const uint8_t* data, size_t size, off_t offset) {
  size_t written = 0;
  while (written < size) {
    ssize_t n = ::pwrite(fd, data + written, size - written, offset + static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io::LastError();
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

WAVFile::~WAVFile() {
  if (file_handle >= 0) (void)Close();
}

void WAVFile::Set(uint16_t compression_code, uint16_t channels, uint32_t sample_rate,
                  uint16_t bits_per_sample, uint16_t block_align, uint32_t average_bytes_sec) {
  FormatChunk.CompressionCode = compression_code;
  FormatChunk.NumberOfChannels = channels;
  FormatChunk.SampleRate = sample_rate;
  FormatChunk.BitsPerSample = bits_per_sample;
  FormatChunk.BlockAlign = block_align;
  FormatChunk.AverageBytesSec = average_bytes_sec;
}

void WAVFile::SetTypeChannels(uint16_t code, uint16_t channels) {
  if (code == kFormatGsm610) {
    // 65-byte blocks of 320 samples (two 33-byte frames, Microsoft's
    // packing). The fact entry is the file's sample count, which readers
    // such as ffmpeg take as its length: filled in with the sizes.
    Set(kFormatGsm610, channels, 8000, 0, 65, 1625);
    FormatChunk.ExtraFormatBytes = {2, 320};
    FactChunk = {};
    FactChunk.FormatDependentData = {0};
    return;
  }
  Set(code, channels, 8000, 8, 1, 8000);
  FormatChunk.ExtraFormatBytes.clear();
  FactChunk = {};
}

bool WAVFile::HandleCompression(uint16_t code) { return code == kFormatALaw || code == kFormatMuLaw; }

std::vector<uint8_t> WAVFile::Buffer() {
  std::vector<uint8_t> out;
  out.reserve(64);
  PutId(out, RIFFHeader.Id);
  Put32(out, RIFFHeader.Size);
  PutId(out, RIFFHeader.RiffType);

  const size_t format_start = out.size();
  PutId(out, FormatChunk.Id);
  Put32(out, 0);  // patched below, once the chunk's length is known
  Put16(out, FormatChunk.CompressionCode);
  Put16(out, FormatChunk.NumberOfChannels);
  Put32(out, FormatChunk.SampleRate);
  Put32(out, FormatChunk.AverageBytesSec);
  Put16(out, FormatChunk.BlockAlign);
  Put16(out, FormatChunk.BitsPerSample);
  for (uint16_t word : FormatChunk.ExtraFormatBytes) Put16(out, word);
  FormatChunk.Size = static_cast<uint32_t>(out.size() - format_start - 8);
  Patch32(out, format_start + 4, FormatChunk.Size);

  if (!FactChunk.FormatDependentData.empty()) {
    FactChunk.Size = static_cast<uint32_t>(4 * FactChunk.FormatDependentData.size());
    PutId(out, FactChunk.Id);
    Put32(out, FactChunk.Size);
    for (uint32_t entry : FactChunk.FormatDependentData) Put32(out, entry);
  }

  PutId(out, DataChunk.Id);
  Put32(out, DataChunk.Size);
  return out;
}

void WAVFile::SetSize(uint32_t data_size) {
  DataChunk.Size = data_size;
  if (!FactChunk.FormatDependentData.empty() && FormatChunk.BlockAlign != 0 &&
      FormatChunk.ExtraFormatBytes.size() >= 2) {
    // Samples in the whole blocks written; a fixed count here made ffmpeg
    // report every recording with the same length, whatever its data.
    const uint64_t samples = uint64_t{data_size} / FormatChunk.BlockAlign * FormatChunk.ExtraFormatBytes[1];
    FactChunk.FormatDependentData[0] = static_cast<uint32_t>(std::min<uint64_t>(samples, UINT32_MAX));
  }
  // The RIFF size covers the pad byte that follows an odd-sized data chunk.
  RIFFHeader.Size = data_size + (data_size & 1) + static_cast<uint32_t>(Buffer().size()) - 8;
}

uint64_t WAVFile::DataLimit() const {
  // RIFF size = header - 8 + data + pad must fit 32 bits.
  const uint64_t header =
      44 + 2 * FormatChunk.ExtraFormatBytes.size() +
      (FactChunk.FormatDependentData.empty() ? 0 : 8 + 4 * FactChunk.FormatDependentData.size());
  const uint64_t most = UINT32_MAX - (header - 8) - 1;
  return std::min(most, data_limit);
}

bool WAVFile::OpenWrite(const std::string& path) {
  // A second open on the same object would otherwise leak the first file.
  if (file_handle >= 0) (void)Close();
  is_open = false;
  // Only a new file: a name that is taken (a file, a link to one, or
  // anything else) is left as it is, so a recording never overwrites what
  // is there or writes through a link into a file of someone's choosing.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  data_length = 0;
  sizes_length = 0;
  RIFFHeader.Size = 0;
  DataChunk.Size = 0;
  if (!FactChunk.FormatDependentData.empty()) FactChunk.FormatDependentData[0] = 0;
  const std::vector<uint8_t> header = Buffer();
  std::error_code error = WriteAt(fd, header.data(), header.size(), 0);
  if (!error && ::lseek(fd, static_cast<off_t>(header.size()), SEEK_SET) < 0) error = io::LastError();
  if (error) {
    ::close(fd);
    // The caller reads why from errno, which the close may have changed.
    errno = error.value();
    return false;
  }
  file_handle = fd;
  ++index;
  is_open = true;
  return true;
}

std::error_code WAVFile::WriteSizes() {
  SetSize(data_length);
  const std::vector<uint8_t> header = Buffer();
  std::error_code error;
  if (data_length & 1) {
    // Where the next data go: a later write covers it again.
    const uint8_t pad = 0;
    error = WriteAt(file_handle, &pad, 1, static_cast<off_t>(header.size() + data_length));
  }
  if (std::error_code header_error = WriteAt(file_handle, header.data(), header.size(), 0);
      header_error && !error) {
    error = header_error;
  }
  if (!error) sizes_length = data_length;
  return error;
}

FileResult WAVFile::Write(std::span<const uint8_t> data) {
  if (file_handle < 0) return {0, io::NotOpen()};
  if (data_length + static_cast<uint64_t>(data.size()) > DataLimit()) {
    return {0, std::make_error_code(std::errc::file_too_large)};
  }
  FileResult result = io::WriteAll(file_handle, data);
  // What reached the file counts, even when the rest failed: the header
  // must describe the bytes that are there.
  data_length += static_cast<uint32_t>(result.count);
  // The sizes follow the data once a second of audio, so that a process
  // killed mid-call leaves a file that players read to within that second
  // of its end, not one that claims no data at all.
  const uint64_t interval = FormatChunk.AverageBytesSec != 0 ? FormatChunk.AverageBytesSec : 8000;
  if (result.count > 0 && data_length - sizes_length >= interval) {
    if (std::error_code error = WriteSizes(); error && !result.error) result.error = error;
  }
  return result;
}

// A read does not count as data: the sizes written at close describe what
// was written.
FileResult WAVFile::Read(std::span<uint8_t> buffer) { return io::ReadSome(file_handle, buffer); }

FileResult WAVFile::Reset() { return io::Rewind(file_handle); }

std::error_code WAVFile::Close() {
  is_open = false;
  if (file_handle < 0) return std::make_error_code(std::errc::invalid_argument);
  // The sizes are patched even without data, so that an empty recording is
  // still a valid file (RIFF size = header - 8).
  std::error_code error = WriteSizes();
  const int fd = file_handle;
  // Forgotten before closing: the number is released even when close fails.
  file_handle = -1;
  if (::close(fd) != 0 && !error) error = io::LastError();
  return error;
}

}  // namespace k2v::audio::wav
