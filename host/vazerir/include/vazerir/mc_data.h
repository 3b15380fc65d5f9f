// Byte buffers and the reference-counted packet that combines one with an MC_Object.
#pragma once

#include "mc_base.h"
#include "mc_object.h"

// A heap buffer. Fields are public: packet code reads and writes them directly.
class MC_API MC_Data {
public:
    MC_Data();
    virtual ~MC_Data();
    // Allocates size zero-filled bytes (replacing any earlier buffer). On
    // failure buffer is null and buffer_size 0. Returns true on success.
    bool allocate_buffer(u32 size);
    void free_buffer();

    u8* buffer;
    u32 data_length;  // bytes in use
    u32 buffer_size;  // bytes allocated

    MC_Data(const MC_Data&) = delete;
    MC_Data& operator=(const MC_Data&) = delete;
};

class MC_API MC_Shared_Data_Packet : public MC_Object, public MC_Data {
public:
    MC_Shared_Data_Packet();
    ~MC_Shared_Data_Packet() override;
};
