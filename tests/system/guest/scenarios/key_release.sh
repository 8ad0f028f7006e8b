# keywatch in release mode: the host presses and releases the power key of the virtio
# keyboard; the release restarts the phone with "oem-88".
load virtio_mmio evdev virtio_input
keywatch &
waitlog "DK: Start PowerKey detection..."
say "ready"
sleep 60
fail "no restart 60 s after the key was offered"
