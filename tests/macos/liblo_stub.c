/* A shared liblo stand-in, for a plug-in that wrongly loads one. */
int lo_send(void *a, const char *p, const char *t, ...)
{
    return a == 0 && p != 0 && t != 0 ? 0 : -1;
}
