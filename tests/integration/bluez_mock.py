'''BlueZ stand-in: python-dbusmock's bluez5 template plus what it lacks.

Loaded by path (python3 -m dbusmock --system -t bluez_mock.py). Adds, on the mock interface
org.bluez.Mock of "/":
- AddLEAdvertising(adapter): an org.bluez.LEAdvertisingManager1 on /org/bluez/<adapter>, whose
  RegisterAdvertisement reads the advertisement back from its sender with GetAll, records it and
  refuses while SetAdvertisingRefused(true); UnregisterAdvertisement drops the record.
- GetAdvertisements(): path -> the recorded properties of the registered advertisements.
- AddTransport(device_path, name, state): an org.bluez.MediaTransport1 object under a device.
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


def load(mock, parameters):
    bluez5.load(mock, parameters)


def read_advertisement(path):
    '''GetAll of the advertisement at `path` from whichever client serves it.

    dbusmock hands its methods no sender, so every other connection on the bus is asked.'''
    bus = dbus.SystemBus()
    own = bus.get_unique_name()
    names = bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                              'ListNames', '', [])
    for name in names:
        if not name.startswith(':') or name == own:
            continue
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
