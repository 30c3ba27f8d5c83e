'''NetworkManager stand-in: python-dbusmock's networkmanager template plus what it lacks.

Loaded by path (python3 -m dbusmock --system -t networkmanager_mock.py). Changes to the
template:
- "GetAllDevices" on the manager, answering its "Devices".
- "GetConnectionByUuid" that finds the saved connection by the uuid in its settings.
- "ActivateConnection" that adds an active connection (Uuid, State, Devices, Connection) whose
  "State" starts at the value of SetActivationState (1, activating, by default) and is then
  scripted by the test with Properties.Set; GetActivations() lists (connection, device) asked.
- "GetDeviceByIpIface" that finds the device by its "IpInterface".
- SetConnectivity sends the standard Properties.PropertiesChanged (the template sends
  NetworkManager's old signal).
'''

import dbus
import dbusmock

from dbusmock import MOCK_IFACE
from dbusmock.templates import networkmanager
from dbusmock.templates.networkmanager import *  # noqa: F401,F403  (BUS_NAME, MAIN_OBJ, SYSTEM_BUS, ...)

MANAGER_OBJ = networkmanager.MANAGER_OBJ
MANAGER_IFACE = networkmanager.MANAGER_IFACE
SETTINGS_OBJ = networkmanager.SETTINGS_OBJ
ACTIVE_IFACE = networkmanager.ACTIVE_CONNECTION_IFACE

state = {'next': 1, 'count': 0, 'activations': []}


def activate(nm, connection, device, specific):
    conn = dbusmock.get_object(connection)
    uuid = conn.settings['connection']['uuid']
    state['count'] += 1
    path = '/org/freedesktop/NetworkManager/ActiveConnection/k%d' % state['count']
    nm.AddObject(path, ACTIVE_IFACE, {
        'Uuid': dbus.String(uuid),
        'State': dbus.UInt32(state['next']),
        'Devices': dbus.Array([dbus.ObjectPath(device)], signature='o'),
        'Connection': dbus.ObjectPath(connection),
        'SpecificObject': dbus.ObjectPath(specific),
    }, [])
    active = list(nm.Get(MANAGER_IFACE, 'ActiveConnections'))
    active.append(dbus.ObjectPath(path))
    nm.Set(MANAGER_IFACE, 'ActiveConnections', dbus.Array(active, signature='o'))
    state['activations'].append((dbus.ObjectPath(connection), dbus.ObjectPath(device)))
    return dbus.ObjectPath(path)


def by_uuid(_settings, uuid):
    for path in dbusmock.get_object(SETTINGS_OBJ).Get(networkmanager.SETTINGS_IFACE, 'Connections'):
        conn = dbusmock.get_object(path)
        if str(conn.settings.get('connection', {}).get('uuid', '')) == uuid:
            return dbus.ObjectPath(path)
    raise dbus.exceptions.DBusException('no connection ' + uuid,
                                        name='org.freedesktop.NetworkManager.Settings.InvalidConnection')


def by_ip_iface(nm, iface):
    for path in nm.Get(MANAGER_IFACE, 'Devices'):
        dev = dbusmock.get_object(path)
        for props in dev.props.values():
            if str(props.get('IpInterface', '')) == iface:
                return dbus.ObjectPath(path)
    raise dbus.exceptions.DBusException('no device for ' + iface, name='org.freedesktop.NetworkManager.UnknownDevice')


def load(mock, parameters):
    networkmanager.load(mock, parameters)
    nm = dbusmock.get_object(MANAGER_OBJ)
    nm.korvane_activate = activate
    nm.korvane_by_ip_iface = by_ip_iface
    nm.AddMethods(MANAGER_IFACE, [
        ('GetAllDevices', '', 'ao', "ret = self.Get('%s', 'Devices')" % MANAGER_IFACE),
        ('ActivateConnection', 'ooo', 'o', 'ret = self.korvane_activate(self, args[0], args[1], args[2])'),
        ('GetDeviceByIpIface', 's', 'o', 'ret = self.korvane_by_ip_iface(self, args[0])'),
    ])
    settings = dbusmock.get_object(SETTINGS_OBJ)
    settings.korvane_by_uuid = by_uuid
    settings.AddMethods(networkmanager.SETTINGS_IFACE, [
        ('GetConnectionByUuid', 's', 'o', 'ret = self.korvane_by_uuid(self, args[0])'),
    ])


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def SetActivationState(self, value):
    state['next'] = int(value)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(oo)')
def GetActivations(self):
    return dbus.Array(state['activations'], signature='(oo)')


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def SetConnectivity(self, connectivity):
    dbusmock.get_object(MANAGER_OBJ).Set(MANAGER_IFACE, 'Connectivity', dbus.UInt32(connectivity))
