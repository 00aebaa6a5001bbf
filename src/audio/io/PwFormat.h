#pragma once

#include <spa/param/audio/format-utils.h>

namespace pl {

// Planar 32-bit float stereo (FL, FR); rate 0 leaves the rate to the graph.
inline const spa_pod* stereoF32Planar(spa_pod_builder* builder, uint32_t rate) {
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.rate = rate;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    return spa_format_audio_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}

}  // namespace pl
