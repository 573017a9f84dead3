/*
 * Draws a synthetic dartboard into RGB buffers and turns those buffers into PNG files or JPEG
 * bytes. camera_view or top_view first builds a BoardView. draw_board then maps each pixel back to
 * board millimetres through that view's scale and rotation, colours it by ring and sector, and
 * overlays darts, a camera mark and a frame marker. field_at scores a point with the same radii
 * and sector_index that board_colour uses, so drawn colours and scored fields agree at every
 * boundary.
 */
#include "sim_images.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include <jpeglib.h>
#include <png.h>

namespace kv77sim {
namespace {

// Sector numbers clockwise, starting with the one at the top.
constexpr std::array<int, 20> kSectors = {20, 1, 18, 4, 13, 6, 10, 15, 2, 17, 3, 19, 7, 16, 8, 11, 14, 9, 12, 5};

// Ring radii in millimetres: bull, outer bull, triple inner/outer, double inner/outer.
constexpr double kBull = 6.35;
constexpr double kOuterBull = 15.9;
constexpr double kTripleIn = 99.0;
constexpr double kTripleOut = 107.0;
constexpr double kDoubleIn = 162.0;
constexpr double kDoubleOut = 170.0;
constexpr double kFrameRim = 225.0;  // outer edge of the dark surround

constexpr double kDartRadiusMm = 3.5;

using Rgb = std::array<std::uint8_t, 3>;

// Sector index 0..19 of a direction; 0 is the sector at the top (20).
std::size_t sector_index(double x_mm, double y_mm) {
  // The arguments are swapped (x, y) so that 0° lies along +y and angles grow towards +x.
  double deg = std::atan2(x_mm, y_mm) * 180.0 / std::numbers::pi;  // 0 at the top, clockwise
  // Adding 9 moves sector 20's wedge from -9..9° to 0..18°, and the extra 360 keeps fmod's result
  // non-negative. For example, 10° becomes 19°, giving index 1, which is sector 1.
  deg = std::fmod(deg + 9.0 + 360.0, 360.0);
  // The modulo keeps the index within 0..19.
  return static_cast<std::size_t>(deg / 18.0) % kSectors.size();
}

Rgb board_colour(double x, double y, std::size_t px, std::size_t py, const BoardView& view) {
  const double r = std::hypot(x, y);
  if (r <= kBull) return {200, 30, 35};
  if (r <= kOuterBull) return {20, 140, 60};
  if (r <= kDoubleOut) {
    const bool even = sector_index(x, y) % 2 == 0;
    // Both the triple band and the double band (beyond kDoubleIn up to kDoubleOut) get the
    // red/green ring colours.
    const bool ring = (r > kTripleIn && r <= kTripleOut) || r > kDoubleIn;
    if (ring) return even ? Rgb{200, 30, 35} : Rgb{20, 140, 60};
    return even ? Rgb{25, 25, 25} : Rgb{235, 220, 180};
  }
  if (r <= kFrameRim) return {40, 40, 45};
  // Wall behind the board: a soft gradient, tinted per camera.
  const auto shade = static_cast<std::uint8_t>(90 + (px + py) % 64);
  Rgb wall{shade, shade, shade};
  // Each camera number modulo 3 brightens a different channel, so the walls of the three cameras
  // differ.
  wall[view.camera % 3] = static_cast<std::uint8_t>(std::min(255, shade + 40));
  return wall;
}

}  // namespace

BoardView camera_view(unsigned camera, std::size_t width, std::size_t height, std::uint32_t frame) {
  BoardView view;
  view.camera = camera;
  view.frame = frame;
  view.center_x = static_cast<double>(width) / 2.0;
  view.center_y = static_cast<double>(height) / 2.0;
  // The cameras look at the board from its rim, so it appears squeezed vertically.
  const double squeeze = 0.7;
  // The tighter of the two limits wins. At 640x480 the width gives 0.46*640/170 ≈ 1.73 and the
  // height gives 0.46*480/119 ≈ 1.86, so 1.73 px/mm is used.
  const double sx = std::min(0.46 * static_cast<double>(width) / kDoubleOut,
                             0.46 * static_cast<double>(height) / (squeeze * kDoubleOut));
  view.px_per_mm_x = sx;
  view.px_per_mm_y = sx * squeeze;
  // The cameras sit 120° apart around the board.
  view.rotation_deg = 120.0 * camera;
  return view;
}

BoardView top_view(unsigned camera, std::size_t width, std::size_t height, double extent_mm,
                   std::uint32_t frame) {
  BoardView view;
  view.camera = camera;
  view.frame = frame;
  view.center_x = static_cast<double>(width) / 2.0;
  view.center_y = static_cast<double>(height) / 2.0;
  // extent_mm is raised to at least 1 so the divisor stays positive. At 400x300 with extent 200,
  // the scale is 150/200 = 0.75 px/mm.
  const double scale = static_cast<double>(std::min(width, height)) / 2.0 / std::max(extent_mm, 1.0);
  view.px_per_mm_x = scale;
  view.px_per_mm_y = scale;
  return view;
}

void draw_board(std::uint8_t* rgb, std::size_t width, std::size_t height, const BoardView& view,
                const std::vector<DartMark>& darts) {
  const double rad = view.rotation_deg * std::numbers::pi / 180.0;
  const double c = std::cos(rad);
  const double s = std::sin(rad);
  // A zero width would make the modulo undefined. Otherwise the marker moves one pixel per frame
  // and wraps around.
  const std::size_t marker_x = width == 0 ? 0 : view.frame % width;
  // The block size is at least 4 px, so the camera mark stays visible on small pictures.
  const std::size_t corner = std::max<std::size_t>(4, std::min(width, height) / 16);
  for (std::size_t py = 0; py < height; ++py) {
    for (std::size_t px = 0; px < width; ++px) {
      // Picture position to board millimetres, undoing the camera's rotation.
      const double vx = (static_cast<double>(px) + 0.5 - view.center_x) / view.px_per_mm_x;
      // Picture rows grow downward but board y points up, hence the negation.
      const double vy = -(static_cast<double>(py) + 0.5 - view.center_y) / view.px_per_mm_y;
      // This rotates by rotation_deg, taking the camera's rotated coordinates back to board
      // coordinates.
      const double x = c * vx + s * vy;
      const double y = -s * vx + c * vy;
      Rgb colour = board_colour(x, y, px, py, view);
      for (const DartMark& d : darts) {
        if (std::hypot(x - d.x_mm, y - d.y_mm) <= kDartRadiusMm) colour = {250, 210, 20};
      }
      // Camera mark: camera + 1 blocks in the top-left corner.
      if (py < corner && px / corner <= view.camera && px % corner < corner - 2) {
        colour = {255, 255, 255};
      }
      // Frame marker along the bottom edge, so that successive frames differ.
      if (py + 3 >= height && px >= marker_x && px < marker_x + 8) colour = {0, 200, 255};
      // rgb must hold width * height * 3 bytes.
      std::uint8_t* p = rgb + (py * width + px) * 3;
      p[0] = colour[0];
      p[1] = colour[1];
      p[2] = colour[2];
    }
  }
}

// The ring tests match board_colour. For example, (0, 100) has r = 100 in the triple band and
// sector index 0, giving "T20".
std::string field_at(double x_mm, double y_mm) {
  const double r = std::hypot(x_mm, y_mm);
  if (r <= kBull) return "BULL";
  if (r <= kOuterBull) return "25";
  if (r > kDoubleOut) return "MISS";
  const std::string number = std::to_string(kSectors[sector_index(x_mm, y_mm)]);
  if (r > kTripleIn && r <= kTripleOut) return "T" + number;
  if (r > kDoubleIn) return "D" + number;
  return "S" + number;
}

bool write_png(const std::string& path, const std::uint8_t* rgb, unsigned width, unsigned height,
               std::string& error) {
  png_image image;
  // The libpng simplified API expects the structure zeroed before version and size are set.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  // A row stride of 0 lets libpng derive each row's length from width and format.
  if (png_image_write_to_file(&image, path.c_str(), 0, rgb, 0, nullptr) == 0) {
    // The message is copied before png_image_free releases the image.
    error = image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: jump back instead.
struct JpegJob {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  std::jmp_buf jump;
  unsigned char* mem = nullptr;
  unsigned long size = 0;
};

void jpeg_fail(j_common_ptr cinfo) {
  // client_data is set to the job in run_jpeg before any libjpeg call that can fail.
  auto* job = static_cast<JpegJob*>(cinfo->client_data);
  std::longjmp(job->jump, 1);
}

// Kept free of objects with destructors, since the error path leaves it with longjmp.
bool run_jpeg(JpegJob* job, const std::uint8_t* rgb, unsigned width, unsigned height) {
  job->cinfo.err = jpeg_std_error(&job->err);
  job->err.error_exit = jpeg_fail;
  job->cinfo.client_data = job;
  // A nonzero return means jpeg_fail jumped back here, and the compressor is torn down on this
  // path.
  if (setjmp(job->jump) != 0) {
    jpeg_destroy_compress(&job->cinfo);
    return false;
  }
  jpeg_create_compress(&job->cinfo);
  // libjpeg allocates job->mem and grows it while writing, and sets job->size.
  jpeg_mem_dest(&job->cinfo, &job->mem, &job->size);
  job->cinfo.image_width = width;
  job->cinfo.image_height = height;
  job->cinfo.input_components = 3;
  job->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&job->cinfo);
  jpeg_set_quality(&job->cinfo, 80, TRUE);
  jpeg_start_compress(&job->cinfo, TRUE);
  while (job->cinfo.next_scanline < job->cinfo.image_height) {
    // libjpeg takes non-const rows, so the input's constness is cast away. Each row is width * 3
    // bytes.
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(job->cinfo.next_scanline) * width * 3);
    jpeg_write_scanlines(&job->cinfo, &row, 1);
  }
  jpeg_finish_compress(&job->cinfo);
  jpeg_destroy_compress(&job->cinfo);
  return true;
}

}  // namespace

long encode_jpeg(const std::uint8_t* rgb, unsigned width, unsigned height, std::uint8_t* out,
                 std::size_t capacity) {
  auto* job = new JpegJob();
  const bool ok = run_jpeg(job, rgb, width, height);
  long result = kJpegFailed;
  if (ok) {
    // When the encoded data is too large, out is left untouched.
    if (job->size > capacity) {
      result = kJpegTooLarge;
    } else {
      std::memcpy(out, job->mem, job->size);
      result = static_cast<long>(job->size);
    }
  }
  // This runs on every path, including failure, where mem may still be null.
  std::free(job->mem);
  delete job;
  return result;
}

}  // namespace kv77sim
