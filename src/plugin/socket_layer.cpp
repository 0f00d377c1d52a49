#include "plugin/socket_layer.h"

int socket_layer_begin(void)
{
    return 0;
}

void socket_layer_end(void)
{
}
