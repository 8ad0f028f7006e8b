# Die-battery mode: the battery starts below the boot-up threshold, then charges above it;
# the LED-update thread moves the LEDs from die to charging.
battery batt_vol=3300 batt_vol_now=3300
chargescreen &
waitlog "OC: voltage now=3300 mV < boot_up_thr=3500 mV"
battery batt_vol_now=3600
say "voltage raised"
waitlog "OC: leave led update loop"
