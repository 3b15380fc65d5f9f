// MC_Data buffers (calloc: packets rely on zero-filled memory) and the shared packet.
#include "vazerir/mc_data.h"

#include <cstdlib>

MC_Data::MC_Data() : buffer(nullptr), data_length(0), buffer_size(0) {}

MC_Data::~MC_Data() { free_buffer(); }

bool MC_Data::allocate_buffer(u32 size) {
    free_buffer();
    // At least one byte, so that success always comes with a buffer.
    buffer = static_cast<u8*>(std::calloc(size > 0 ? size : 1, 1));
    if (buffer == nullptr) return false;
    buffer_size = size;
    return true;
}

void MC_Data::free_buffer() {
    std::free(buffer);
    buffer = nullptr;
    data_length = 0;
    buffer_size = 0;
}

MC_Shared_Data_Packet::MC_Shared_Data_Packet() = default;

// The buffer goes with the MC_Data base.
MC_Shared_Data_Packet::~MC_Shared_Data_Packet() = default;
