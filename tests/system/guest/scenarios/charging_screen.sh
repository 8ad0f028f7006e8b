# The charging animation on the cirrus framebuffer (640x480, RGB565, two pages): a few
# frames into the animation chargescreen is stopped, and the whole framebuffer memory is
# copied to the scratch disk "fbout" for the host, which compares the page shown with the
# simulated handset's frames.
drm_kms_helper_options="drm_fbdev_overalloc=200"   # room for two pages
load virtio_mmio virtio_blk cirrus
[ -e /dev/fb0 ] || fail "no framebuffer"
mknod /dev/graphics/fb0 c 29 0
battery capacity=42
chargescreen &
chargescreen=$!
waitlog "OC: main loop starts"
sleep 3
kill -STOP $chargescreen
fb=/sys/class/graphics/fb0
disk=""
for block in /sys/block/vd*; do
    [ "$(cat "$block/serial" 2>/dev/null)" = fbout ] && disk=/dev/${block##*/}
done
[ -n "$disk" ] || fail "no scratch disk"
dd if=/dev/fb0 of="$disk" bs=64k conv=fsync 2>/dev/null || fail "copying the framebuffer"
say "framebuffer pan=$(cat $fb/pan) stride=$(cat $fb/stride)" \
    "bits_per_pixel=$(cat $fb/bits_per_pixel) virtual_size=$(cat $fb/virtual_size)"
