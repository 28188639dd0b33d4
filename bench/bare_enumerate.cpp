// The yardstick for vexactl's start-up: a bare Qt command-line program that does what
// `vexactl list` must at least do, and nothing else: create the application object, enumerate
// the adapters through hidapi, print how many there are.

#include <QCoreApplication>

#include <hidapi.h>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    hid_init();
    int count = 0;
    hid_device_info *list = hid_enumerate(0x0E3A, 0xB373);
    for (hid_device_info *d = list; d; d = d->next)
        ++count;
    hid_free_enumeration(list);
    hid_exit();
    std::printf("%d\n", count);
    return count > 0 ? 0 : 3;
}
