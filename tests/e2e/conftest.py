import pytest

from relay import Server


@pytest.fixture
def server_factory():
    """Starts servers with the given environment; stops them after the test."""
    started = []

    def start(env=None, **kw):
        s = Server(env, **kw)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


@pytest.fixture
def server(server_factory):
    return server_factory({"TRUSTED_ORIGINS": "https://app.example, https://*.trusted.example"})
