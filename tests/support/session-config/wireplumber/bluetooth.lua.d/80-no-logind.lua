-- The private session manager of the sound tests and benchmarks
-- (XDG_CONFIG_HOME points here), as packaged but for one setting: its
-- Bluetooth monitor does not watch the seats through logind, which would
-- end it at once on a machine without /run/systemd/seats.
bluez_monitor.properties["with-logind"] = false
