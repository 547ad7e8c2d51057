"""Stand-in for the router platform's Python package tree.

Small working versions of the packages the orbin extension modules import: error codes, the
event manager, VRF lookup, the manager's logger factory and request records. `mervo.sim`
holds the test-control surfaces of the native stand-ins.
"""
