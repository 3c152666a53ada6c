#pragma once

// Chunked bodies whose one large piece of chunk metadata is exactly `n` bytes, at each place
// such a piece can stand. The client reading a reply and the stand-in reading a request hold
// these pieces to one limit (zuno_rpc::chunk_metadata_room), so their tests share the table.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zuno_test {

struct ChunkMetadataCase {
  std::string name;
  // The chunked body after the head, carrying `data` (two bytes or more), its large piece of
  // metadata `n` bytes long with its line ends.
  std::function<std::string(const std::string& data, std::size_t n)> body;
  bool carries_data = true;  // false: the body is empty, whatever `data` is
};

inline std::string hex(std::size_t n) {
  char text[20];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

inline std::vector<ChunkMetadataCase> chunk_metadata_cases() {
  // A chunk line of `n` bytes for `size`: its extension makes up the length.
  const auto line = [](std::size_t size, std::size_t n) {
    const std::string digits = hex(size);
    return digits + ";" + std::string(n - digits.size() - 3, 'x') + "\r\n";
  };
  return {
      {"first_chunk_size_line",
       [](const std::string& data, std::size_t n) {
         const std::string digits = hex(data.size());
         return std::string(n - 2 - digits.size(), '0') + digits + "\r\n" + data + "\r\n0\r\n\r\n";
       }},
      {"first_chunk_line_with_extension",
       [=](const std::string& data, std::size_t n) {
         return line(data.size(), n) + data + "\r\n0\r\n\r\n";
       }},
      // After a chunk's data: the line end that closes it is not the next line's.
      {"later_chunk_line",
       [=](const std::string& data, std::size_t n) {
         return "1\r\n" + data.substr(0, 1) + "\r\n" + line(data.size() - 1, n) + data.substr(1) +
                "\r\n0\r\n\r\n";
       }},
      {"last_chunk_and_trailer_after_data",
       [](const std::string& data, std::size_t n) {
         return hex(data.size()) + "\r\n" + data + "\r\n0\r\nX: " + std::string(n - 10, 'y') +
                "\r\n\r\n";
       }},
      {"last_chunk_and_trailer_alone",
       [](const std::string&, std::size_t n) {
         return "0\r\nX: " + std::string(n - 10, 'y') + "\r\n\r\n";
       },
       false},
  };
}

}  // namespace zuno_test
