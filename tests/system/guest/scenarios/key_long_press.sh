# keywatch in long-press mode ("torvik" on the command line): a short press is not enough,
# a hold of 1.5 s (with the keyboard's auto-repeat) restarts the phone.
load virtio_mmio evdev virtio_input
keywatch &
waitlog "DK: Start PowerKey detection..."
say "ready"
waitlog "DK: PowerKey up! (held" 30
say "short press over"
sleep 60
fail "no restart 60 s after the short press"
