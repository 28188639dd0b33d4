# The link floor of one upgrade: the time the device link itself takes to write an image of a
# given size and read it back, with nothing of the tool's own. Sourced by the benchmarks; bash.
#
# link_floor <image bytes> <microseconds per exchange> <milliseconds per 128 KiB erase>
# sets floor_exchanges (requests the upgrade makes: connect, image and tail written and read
# back, Block 1 written and read back, the two erases), floor_sectors (128 KiB sectors erased
# for the image) and floor_us (the exchanges, the reply flush after connecting, the erases of
# the image's sectors and of sector 1).
link_floor_ceil_div() { echo $((($1 + $2 - 1) / $2)); }
link_floor() {
    local size=$1 latency_us=$2 erase_ms=$3
    local data_size=52 block1_size=16384 factory_record=64 tail=2 sector_128k=131072
    local flush_timeout_ms=3
    local payload=$((size + tail))
    local connect=$((1 + $(link_floor_ceil_div $factory_record $data_size) + $(link_floor_ceil_div $block1_size $data_size)))
    floor_exchanges=$((connect + 2 * $(link_floor_ceil_div $payload $data_size) + 2 * $(link_floor_ceil_div $block1_size $data_size) + 2))
    floor_sectors=$(link_floor_ceil_div $payload $sector_128k)
    floor_us=$((floor_exchanges * latency_us + flush_timeout_ms * 1000 + floor_sectors * erase_ms * 1000
        + erase_ms * 1000 * block1_size / sector_128k))
}
