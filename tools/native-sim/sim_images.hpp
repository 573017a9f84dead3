#pragma once
// Drawn board pictures of the simulated vision library: raw camera views, rectified views,
// PNG files and JPEG encoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv77sim {

// A dart drawn on the picture, in board millimetres (x right, y up, origin at the bull).
struct DartMark {
  double x_mm = 0.0;
  double y_mm = 0.0;
};

// How the board lies in the picture.
struct BoardView {
  double center_x = 0.0;       // pixel position of the bull
  double center_y = 0.0;
  double px_per_mm_x = 1.0;    // horizontal scale
  double px_per_mm_y = 1.0;    // vertical scale (smaller than x for the tilted camera view)
  double rotation_deg = 0.0;   // board rotation as the camera sees it
  unsigned camera = 0;         // 0..2, marked in the top-left corner
  std::uint32_t frame = 0;     // moves a marker along the bottom edge
};

// The view of camera `camera` as it films the board at an angle.
BoardView camera_view(unsigned camera, std::size_t width, std::size_t height, std::uint32_t frame);
// A top-down view in which `extent_mm` from the bull reaches the nearer picture edge.
BoardView top_view(unsigned camera, std::size_t width, std::size_t height, double extent_mm,
                   std::uint32_t frame);

// Fills width x height RGB pixels (3 bytes each, rows top to bottom).
void draw_board(std::uint8_t* rgb, std::size_t width, std::size_t height, const BoardView& view,
                const std::vector<DartMark>& darts);

// The field text of a point on the board: "BULL", "25", "S20", "T20", "D20", ... or "MISS".
std::string field_at(double x_mm, double y_mm);

// Writes an RGB picture as a PNG file; false with a reason on failure.
bool write_png(const std::string& path, const std::uint8_t* rgb, unsigned width, unsigned height,
               std::string& error);

// Encodes an RGB picture as JPEG into `out`. Returns the length, kJpegTooLarge when it does
// not fit `capacity`, or kJpegFailed when the encoder fails.
inline constexpr long kJpegTooLarge = -3;
inline constexpr long kJpegFailed = -4;
long encode_jpeg(const std::uint8_t* rgb, unsigned width, unsigned height, std::uint8_t* out,
                 std::size_t capacity);

}  // namespace kv77sim
