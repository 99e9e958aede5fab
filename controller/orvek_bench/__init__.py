"""A bench controller for orvek-flasher: watches the USB bus, starts one flash job per device
that appears, follows the jobs' reports, keeps their history in SQLite and shows it all on a
live web page."""
