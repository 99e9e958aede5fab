/*
 * Renders a device packet as one line of text, with both fields escaped, and passes it to the
 * general log at information level.
 */
#include "fastboot/fastbootmessage.h"

#include "base/diaglog.h"
#include "fastboot/fastbooterrors.h"

namespace orvek::fastboot {

std::string DescribeMessage(const FastbootMessage& record) {
  return "FastbootMessage(message=" + PrintableBytes(record.message) + ", header=" + PrintableBytes(record.header) +
         ")";
}

void LogDeviceMessage(const FastbootMessage& record) {
  base::GENERAL_LOG.Info("Got " + DescribeMessage(record) + " from device");
}

}  // namespace orvek::fastboot
