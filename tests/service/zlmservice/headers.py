"""The headers of each kind of request: exactly those the device sets for it, and beside them
only what HTTP/1.1 itself needs ("Host", and "Content-Length" for a body). A header more (a
client library's "Accept: */*" or "Accept-Encoding", say), one missing or one sent twice is a
problem recorded in the exchange; none refuses the request.
"""

# Each kind's own headers (lower case) and, where the device gives one, the value.
HEARTBEAT = {"content-type": "application/json", "accept": "application/json"}
SIGNED = {"jwt": "true", "accept-encoding": "gzip"}
UNSIGNED = {"content-type": "application/json", "accept": "application/json",
            "accept-encoding": "gzip"}

REQUIRED = ("host",)
ALLOWED = ("host", "content-length")


def problems(headers, expected):
    """Problems of the [name, value] pairs `headers` for a request whose own headers are the
    names of `expected` (lower case; a value of None is not checked)."""
    found = []
    names = [name.lower() for name, _ in headers]
    values = {name.lower(): value for name, value in headers}
    for name in list(expected) + list(REQUIRED):
        if names.count(name) != 1:
            found.append("%s appears %d times" % (name, names.count(name)))
        elif expected.get(name) is not None and values[name] != expected[name]:
            found.append("%s is %r, not %r" % (name, values[name], expected[name]))
    return found + unexpected(headers, expected)


def unexpected(headers, own):
    """Problems of the headers beside `own` (lower-case names) and what HTTP needs."""
    found = []
    names = [name.lower() for name, _ in headers]
    values = {name.lower(): value for name, value in headers}
    for name in ALLOWED:
        if name not in REQUIRED and names.count(name) > 1:
            found.append("%s appears %d times" % (name, names.count(name)))
    for name in sorted(set(names) - set(own) - set(ALLOWED)):
        found.append("unexpected header %s: %r" % (name, values[name]))
    return found
