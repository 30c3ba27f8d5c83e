'''BlueZ stand-in: python-dbusmock's bluez5 template plus what it lacks.

Loaded by path (python3 -m dbusmock --system -t bluez_mock.py). Adds, on the mock interface
org.bluez.Mock of "/":
- AddLEAdvertising(adapter): an org.bluez.LEAdvertisingManager1 on /org/bluez/<adapter>, whose
  RegisterAdvertisement reads the advertisement back from its sender with GetAll, records it and
  refuses while SetAdvertisingRefused(true); UnregisterAdvertisement drops the record.
- GetAdvertisements(): path -> the recorded properties of the registered advertisements.
- AddTransport(device_path, name, state): an org.bluez.MediaTransport1 object under a device.
- AskConfirmation(agent_path, device_path, passkey): calls RequestConfirmation on the agent that
  serves agent_path, as bluetoothd does during a pairing, without waiting for the answer;
  GetConfirmations() lists the outcomes in order ("pending", "accepted" or the error's name).
'''

import dbus

from dbusmock import mockobject
from dbusmock.templates import bluez5
from dbusmock.templates.bluez5 import *  # noqa: F401,F403  (BUS_NAME, MAIN_OBJ, SYSTEM_BUS, ...)

LE_MANAGER_IFACE = 'org.bluez.LEAdvertisingManager1'
LE_ADVERTISEMENT_IFACE = 'org.bluez.LEAdvertisement1'
TRANSPORT_IFACE = 'org.bluez.MediaTransport1'

advertisements = {}
refuse_advertising = [False]
confirmations = []


def load(mock, parameters):
    bluez5.load(mock, parameters)


def other_clients(bus):
    '''The unique names of every connection on the bus but our own.'''
    own = bus.get_unique_name()
    names = bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                              'ListNames', '', [])
    return [name for name in names if name.startswith(':') and name != own]


def read_advertisement(path):
    '''GetAll of the advertisement at `path` from whichever client serves it.

    dbusmock hands its methods no sender, so every other connection on the bus is asked.'''
    bus = dbus.SystemBus()
    for name in other_clients(bus):
        try:
            return bus.call_blocking(name, path, 'org.freedesktop.DBus.Properties', 'GetAll', 's',
                                     [LE_ADVERTISEMENT_IFACE], timeout=0.5)
        except dbus.exceptions.DBusException:
            continue
    return None


def RegisterAdvertisement(adapter, path, options):
    if refuse_advertising[0]:
        raise dbus.exceptions.DBusException('refused by the test', name='org.bluez.Error.Failed')
    props = read_advertisement(path)
    if props is None:
        raise dbus.exceptions.DBusException('no advertisement at ' + path, name='org.bluez.Error.InvalidArguments')
    advertisements[str(path)] = props


def UnregisterAdvertisement(adapter, path):
    if str(path) not in advertisements:
        raise dbus.exceptions.DBusException('not registered', name='org.bluez.Error.DoesNotExist')
    del advertisements[str(path)]


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='s', out_signature='')
def AddLEAdvertising(self, adapter_device_name):
    adapter = mockobject.objects['/org/bluez/' + adapter_device_name]
    adapter.AddProperties(LE_MANAGER_IFACE, {
        'ActiveInstances': dbus.Byte(0, variant_level=1),
        'SupportedInstances': dbus.Byte(5, variant_level=1),
    })
    adapter.AddMethods(LE_MANAGER_IFACE, [
        ('RegisterAdvertisement', 'oa{sv}', '', RegisterAdvertisement),
        ('UnregisterAdvertisement', 'o', '', UnregisterAdvertisement),
    ])
    manager = mockobject.objects['/']
    manager.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}', [
        dbus.ObjectPath(adapter.path), {LE_MANAGER_IFACE: adapter.props[LE_MANAGER_IFACE]}])


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='b', out_signature='')
def SetAdvertisingRefused(self, refused):
    refuse_advertising[0] = bool(refused)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='', out_signature='a{sa{sv}}')
def GetAdvertisements(self):
    return dbus.Dictionary({dbus.String(p): v for p, v in advertisements.items()}, signature='sa{sv}')


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='sss', out_signature='s')
def AddTransport(self, device_path, name, state):
    path = device_path + '/' + name
    self.AddObject(path, TRANSPORT_IFACE, {'State': dbus.String(state, variant_level=1)}, [])
    return path


def find_agent(bus, path):
    '''The unique name of the connection that serves a pairing agent at `path`, or None.'''
    for name in other_clients(bus):
        try:
            xml = bus.call_blocking(name, path, 'org.freedesktop.DBus.Introspectable', 'Introspect', '', [],
                                    timeout=0.5)
        except dbus.exceptions.DBusException:
            continue
        if 'org.bluez.Agent1' in str(xml):
            return name
    return None


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='oou', out_signature='')
def AskConfirmation(self, agent_path, device_path, passkey):
    # The mock's own connection, which owns org.bluez: the agent answers only BlueZ.
    bus = self.connection
    name = find_agent(bus, agent_path)
    if name is None:
        raise dbus.exceptions.DBusException('no agent at ' + agent_path, name='org.bluez.Error.Failed')
    index = len(confirmations)
    confirmations.append('pending')

    def answered(*_):
        confirmations[index] = 'accepted'

    def failed(error):
        confirmations[index] = error.get_dbus_name()

    bus.call_async(name, agent_path, 'org.bluez.Agent1', 'RequestConfirmation', 'ou',
                                [dbus.ObjectPath(device_path), dbus.UInt32(passkey)], answered, failed,
                                timeout=60)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='', out_signature='as')
def GetConfirmations(self):
    return dbus.Array(confirmations, signature='s')
