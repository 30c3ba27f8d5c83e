'''logind stand-in: python-dbusmock's logind template with two changes.

Loaded by path (python3 -m dbusmock --system -t logind_mock.py).
- "GetUser" answers the user's object path (the template's cannot format it).
- No "MethodCalled" signal after each call: real logind sends no signal when it is only asked,
  and the session watcher counts every signal of logind as news.
'''

import dbus
import dbusmock.mockobject

from dbusmock.templates import logind
from dbusmock.templates.logind import *  # noqa: F401,F403  (BUS_NAME, MAIN_OBJ, SYSTEM_BUS, ...)


def load(mock, parameters):
    logind.load(mock, parameters)
    dbusmock.mockobject.DBusMockObject.MethodCalled = lambda self, name, args: None
    mock.AddMethods(logind.MAIN_IFACE, [
        ('GetUser', 'u', 'o', "ret = dbus.ObjectPath('/org/freedesktop/login1/user/%d' % args[0])"),
    ])
