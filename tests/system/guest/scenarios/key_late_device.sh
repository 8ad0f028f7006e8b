# An input device that appears after keywatch started: its module is loaded later, the
# node shows up under /dev/input, keywatch opens it through inotify, and its power key
# restarts the phone.
load virtio_mmio evdev
keywatch &
keywatch=$!
waitlog "DK: Start PowerKey detection..."
[ -e /dev/input/event1 ] && fail "the keyboard is there before its module"
load virtio_input
tries=0
until ls -l /proc/$keywatch/fd | grep -q /dev/input/event1; do
    tries=$((tries + 1))
    [ $tries -lt 300 ] || fail "keywatch did not open the new device"
    sleep 0.1
done
say "ready"
sleep 60
fail "no restart 60 s after the key was offered"
