#pragma once
// Reading back what a display sink shows.
#include <gst/gst.h>

namespace pages_test {

struct Rgb {
    int r = -1, g = -1, b = -1;
};
// One pixel of the last picture the sink showed; all -1 when there is none.
Rgb shown_pixel(GstElement* sink, int x, int y);

struct Extent {
    int rows = 0;  // rows holding a bright pixel within the region
    int bright = 0;  // bright pixels in the region
};
// Where bright pixels lie inside [x0,x1) x [y0,y1) of the sink's last picture.
Extent picture_extent(GstElement* sink, int x0, int y0, int x1, int y1);

}  // namespace pages_test
