// Project information of the visualisation. The runtime reads the project
// name, the build version (the runtime version the project is made for,
// which the management page compares with the device's) and the picture
// list from this file, one entry per line, so keep each of them on a line of
// its own.
var config = {
    projectName: 'ExamplePlant',
    buildVersion: '6.4.5',
    pictures: [
        {name: 'Main', number: 1},
        {name: 'Trend', number: 2},
        {name: 'Recipes', number: 3}
    ]
};
