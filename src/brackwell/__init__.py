"""Read and write ClickHouse's Native format, with a compiled core.

brackwell.native reads and writes streams of Native blocks; `python -m brackwell dump FILE` prints
them. brackwell.common.columns.column.Column reads and writes one column's body, and the modules
beside it hold the pieces it is made of. brackwell.values holds the datetime and timedelta that keep
nanoseconds, which DateTime64 and Time64 columns finer than a microsecond read. The package is typed (PEP 561): stubs come with the
compiled modules.
"""
