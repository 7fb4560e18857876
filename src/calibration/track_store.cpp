/*
 * Runs the blocking map download on the source's executor and hands its result to the awaiting
 * coroutine; the source is held by reference, so it must outlive the task.
 */
#include "calibration/track_store.hpp"
#include "core/async_impl.hpp"

namespace zv::calibration {

core::async::Task<std::expected<std::string, CalibrationError>> fetch_map(const MapSource& source,
                                                                         std::int32_t track_id) {
    if (!source.base_url) co_return std::unexpected(CalibrationError::no_origin());
    auto fetch = [&source, track_id] { return fetch_track_svg(source.client, *source.base_url, track_id); };
    co_return co_await core::async::run_blocking(source.blocking, fetch);
}

}  // namespace zv::calibration
