# The charger is pulled while chargescreen charges without the animation: the battery
# driver's uevent makes it switch the LEDs and the backlight off and power the phone off.
chargescreen &
chargescreen=$!
waitlog "OC: main loop starts"
waitlog "OC: allow bootup, thread exit"
wait_uevent_listener $chargescreen
battery charging_source=0
say "charger removed"
systest uevent "change@/devices/platform/battery/power_supply/battery" ACTION=change \
    DEVPATH=/devices/platform/battery/power_supply/battery SUBSYSTEM=power_supply \
    POWER_SUPPLY_NAME=battery || fail "the kernel did not take the uevent"
sleep 30
fail "still running 30 s after the charger was removed"
